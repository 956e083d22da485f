#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "read_file": a UTF-8 text file whole, or a window of its lines.
class ReadFileTool final : public ToolHandler {
 public:
  ReadFileTool();

  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// The lines [offset - 1, offset - 1 + limit) of `text` joined by line feeds. Lines end at "\n",
// a "\r" right before it belongs to the ending; offset 0 and 1 both mean the first line; an absent
// offset starts at the first line and an absent limit reads to the end.
[[nodiscard]] std::string line_window(std::string_view text, std::optional<std::uint64_t> offset,
                                      std::optional<std::uint64_t> limit);

}  // namespace quorvel::agent_core
