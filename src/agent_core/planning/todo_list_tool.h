#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "todo_list": the model's plain todo list (add, done, list, clear) on the context's todo store.
class TodoListTool final : public ToolHandler {
 public:
  TodoListTool();

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
