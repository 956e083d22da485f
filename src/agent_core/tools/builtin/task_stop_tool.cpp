/*
 * Implements the "task_stop" tool. It takes the required "id" through task_id_argument, asks the
 * context's background task manager to stop that task, and reports success or an error text.
 */
#include "agent_core/tools/builtin/task_stop_tool.h"

#include <fmt/format.h>

#include "agent_core/background/background_task_manager.h"
#include "agent_core/tools/builtin/task_output_tool.h"

namespace quorvel::agent_core {

TaskStopTool::TaskStopTool()
    : ToolHandler(conversation::Tool::make(
          "task_stop", "Stop a running background task by id.",
          {{"properties", {{"id", {{"description", "Task id"}, {"type", "string"}}}}},
           {"required", {"id"}},
           {"type", "object"}})) {}

ToolOutput TaskStopTool::call(nlohmann::json arguments, const ToolContext& context,
                              const std::string& /*call_id*/,
                              const platform::CancelFlag& /*cancel*/) const {
  const auto id = task_id_argument(arguments);
  // An absent, non-string or empty id is refused before any manager is asked.
  if (!id) return ToolOutput::error("id is required");
  // A missing manager and a stop that returns false both give the same "not found" error.
  if (!context.background || !context.background->stop(*id)) {
    return ToolOutput::error(fmt::format("Task {} not found", *id));
  }
  return ToolOutput::success(fmt::format("Stopped task {}", *id));
}

}  // namespace quorvel::agent_core
