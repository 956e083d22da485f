#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The model's tools for its goal, each working on the goal store of the calling agent's
// context. Which of them the model is offered follows GoalStore::tool_visible.

// "create_goal": a new active goal; with "replace" an active one is blocked first.
class CreateGoalTool final : public ToolHandler {
 public:
  CreateGoalTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// "update_goal": sets the active goal's status to active, blocked or complete; the model cannot
// pause a goal.
class UpdateGoalTool final : public ToolHandler {
 public:
  UpdateGoalTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// "get_goal": the active goal with its usage (not its budgets).
class GetGoalTool final : public ToolHandler {
 public:
  GetGoalTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// "set_goal_budget": replaces all three budgets of the active goal; a budget not given, or not a
// non-negative integer, means no limit. A budget too large for its field is the field's largest
// value rather than what is left of it after wrapping.
class SetGoalBudgetTool final : public ToolHandler {
 public:
  SetGoalBudgetTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
