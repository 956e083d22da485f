#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "task_list": one line per background task, or "No background tasks.".
class TaskListTool final : public ToolHandler {
 public:
  TaskListTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
