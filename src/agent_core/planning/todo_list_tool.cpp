#include "agent_core/planning/todo_list_tool.h"

#include <fmt/format.h>

#include "agent_core/planning/todo_store.h"
#include "agent_core/tools/builtin/tool_arguments.h"

namespace quorvel::agent_core {

TodoListTool::TodoListTool()
    : ToolHandler(conversation::Tool::make(
          "todo_list",
          "Manage a todo list for the current task. Use this to track progress through "
          "multi-step work.",
          {{"properties",
            {{"action",
              {{"description", "Action to perform"},
               {"enum", {"add", "done", "list", "clear"}},
               {"type", "string"}}},
             {"description",
              {{"description", "Description of the new item (required for add)"},
               {"type", "string"}}},
             {"id", {{"description", "Item ID (required for done)"}, {"type", "integer"}}}}},
           {"required", {"action"}},
           {"type", "object"}})) {}

ToolOutput TodoListTool::call(nlohmann::json arguments, const ToolContext& context,
                              const std::string& /*call_id*/,
                              const platform::CancelFlag& /*cancel*/) const {
  // The schema requires an action, but a call without one still lists rather than failing.
  std::string action = "list";
  if (const auto found = arguments.find("action");
      arguments.is_object() && found != arguments.end() && found->is_string()) {
    action = found->get<std::string>();
  }
  // This check comes after the action is read and before any branch, so even "list" fails when no
  // store is present.
  if (!context.todos) return ToolOutput::error("todo list is not available");
  TodoStore& todos = *context.todos;
  if (action == "add") {
    std::string description = string_argument(arguments, "description");
    // An empty description counts as missing, so an item never has empty text.
    if (description.empty()) return ToolOutput::error("description is required for add");
    const std::uint64_t id = todos.add(description);
    return ToolOutput::success(fmt::format("Added todo {}: {}", id, description));
  }
  if (action == "done") {
    // No item has a negative or fractional id: such an id, or none, must not mark item 0.
    const auto given = arguments.is_object() ? arguments.find("id") : arguments.end();
    // An explicit null id is treated the same as no id.
    if (given == arguments.end() || given->is_null()) {
      return ToolOutput::error("id is required for done");
    }
    const std::optional<std::uint64_t> id = count_argument(arguments, "id");
    if (!id || !todos.mark_done(*id)) {
      return ToolOutput::error(
          fmt::format("Todo {} not found",
                      given->is_string()
                          ? given->get<std::string>()
                          : given->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    return ToolOutput::success(fmt::format("Marked todo {} as done", *id));
  }
  if (action == "list") return ToolOutput::success(todos.render());
  if (action == "clear") {
    todos.clear();
    return ToolOutput::success("Cleared todo list");
  }
  // Any other action, such as "remove", is reported by name.
  return ToolOutput::error(fmt::format("unknown action: {}", action));
}

}  // namespace quorvel::agent_core
