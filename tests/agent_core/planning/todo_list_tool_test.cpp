#include "agent_core/planning/todo_list_tool.h"

#include <gtest/gtest.h>

#include "agent_core/planning/todo_store.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

TEST(TodoListTool, ActionsInSequence) {
  TodoListTool tool;
  EXPECT_EQ(tool.approval_kind(nlohmann::json::object()), "silent");
  EXPECT_EQ(tool.definition().parameters["required"], nlohmann::json::array({"action"}));

  ToolContext context;
  // The tool finds its store through the context, not through the tool itself.
  context.todos = std::make_shared<TodoStore>();
  platform::CancelFlag cancel;
  struct Step {
    nlohmann::json arguments;
    std::string text;
    bool is_error;
  };
  // Steps depend on order: ids follow earlier adds, and clear restarts numbering at 0. A missing
  // or non-string action lists the items. An empty or non-string description is rejected. A bad id
  // is echoed as given in its not-found message.
  const std::vector<Step> steps = {
      {{{"action", "add"}, {"description", ""}}, "description is required for add", true},
      {{{"action", "add"}, {"description", 5}}, "description is required for add", true},
      {{{"action", "add"}, {"description", "a"}}, "Added todo 0: a", false},
      {{{"action", "add"}, {"description", "b"}}, "Added todo 1: b", false},
      // An id that is missing or names no item marks nothing, item 0 least of all.
      {{{"action", "done"}}, "id is required for done", true},
      {{{"action", "done"}, {"id", nullptr}}, "id is required for done", true},
      {{{"action", "done"}, {"id", -1}}, "Todo -1 not found", true},
      {{{"action", "done"}, {"id", 0.5}}, "Todo 0.5 not found", true},
      {{{"action", "done"}, {"id", "x"}}, "Todo x not found", true},
      {{{"action", "done"}, {"id", 9}}, "Todo 9 not found", true},
      {{{"action", "list"}}, "[ ] 0: a\n[ ] 1: b", false},
      // Done twice still answers.
      {{{"action", "done"}, {"id", 0}}, "Marked todo 0 as done", false},
      {{{"action", "done"}, {"id", 0}}, "Marked todo 0 as done", false},
      {nlohmann::json::object(), "[x] 0: a\n[ ] 1: b", false},
      {{{"action", 3}}, "[x] 0: a\n[ ] 1: b", false},
      {{{"action", "remove"}}, "unknown action: remove", true},
      {{{"action", "clear"}}, "Cleared todo list", false},
      {{{"action", "list"}}, "No todos.", false},
      {{{"action", "done"}, {"id", 0}}, "Todo 0 not found", true},
      {{{"action", "add"}, {"description", "c"}}, "Added todo 0: c", false},
  };
  for (const Step& step : steps) {
    const ToolOutput output = tool.call(step.arguments, context, "call-1", cancel);
    EXPECT_EQ(output.text(), step.text) << step.arguments.dump();
    EXPECT_EQ(output.is_error, step.is_error) << step.arguments.dump();
    // No action, not even a failing one, ends the turn.
    EXPECT_FALSE(output.stop_turn);
  }
}

}  // namespace
}  // namespace quorvel::agent_core
