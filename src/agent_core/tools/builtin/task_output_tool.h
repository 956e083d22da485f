#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The "id" argument of the task tools: a JSON string of at least one character.
[[nodiscard]] std::optional<std::string> task_id_argument(const nlohmann::json& arguments);

// The listing of a task's captured output: "stdout:" and "stderr:" headers for the streams that
// have lines, each line as "  {n}: {line}" numbered on from stdout into stderr. `offset` skips
// lines in that joint numbering (headers stay); `limit` keeps the first entries, headers counted.
[[nodiscard]] std::string task_output_listing(std::string_view stdout_text,
                                              std::string_view stderr_text, std::uint64_t offset,
                                              std::optional<std::uint64_t> limit);

// "task_output": the captured output of one background task, read from its files.
class TaskOutputTool final : public ToolHandler {
 public:
  TaskOutputTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
