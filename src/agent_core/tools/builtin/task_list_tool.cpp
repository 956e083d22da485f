/*
 * Implements the argument-free "task_list" tool, which returns the background task manager's
 * snapshot lines joined by newlines.
 */
#include "agent_core/tools/builtin/task_list_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_core/background/background_task_manager.h"

namespace quorvel::agent_core {

TaskListTool::TaskListTool()
    : ToolHandler(conversation::Tool::make(
          "task_list",
          "List all background tasks created by the bash tool with run_in_background=true.",
          {{"properties", nlohmann::json::object()},
           {"required", nlohmann::json::array()},
           {"type", "object"}})) {}

ToolOutput TaskListTool::call(nlohmann::json /*arguments*/, const ToolContext& context,
                              const std::string& /*call_id*/,
                              const platform::CancelFlag& /*cancel*/) const {
  std::vector<std::string> lines;
  // With no background manager in the context, the list stays empty and the call reports no tasks
  // rather than an error.
  if (context.background) lines = context.background->snapshot();
  if (lines.empty()) return ToolOutput::success("No background tasks.");
  // No newline follows the last line, so two tasks give "a\nb".
  return ToolOutput::success(fmt::format("{}", fmt::join(lines, "\n")));
}

}  // namespace quorvel::agent_core
