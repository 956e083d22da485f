#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "enter_plan_mode": sets the calling agent's plan-mode flag, under which every call of the write
// and run kinds needs the user's approval. Runs without asking.
class EnterPlanModeTool final : public ToolHandler {
 public:
  EnterPlanModeTool();

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// "exit_plan_mode": clears the flag. Of its own approval kind, so leaving plan mode always
// passes through the user unless they approved it for the session.
class ExitPlanModeTool final : public ToolHandler {
 public:
  ExitPlanModeTool();

  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
