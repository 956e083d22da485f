#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "task_stop": sets a task's stop signal and returns without waiting for it to end.
class TaskStopTool final : public ToolHandler {
 public:
  TaskStopTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
