#pragma once

#include <string_view>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The answer of both question tools when the agent has no way to reach the user.
inline constexpr std::string_view kNoUserChannel =
    "No user interaction channel configured; cannot ask the user.";

// "ask_user": one free-text question through the agent's user interaction; the typed answer
// comes back as it was given.
class AskUserTool final : public ToolHandler {
 public:
  // The answer when the user could be asked but gave none (the input ended): unlike a console
  // that cannot ask at all, the model may go on without the answer.
  static constexpr std::string_view kNoAnswer = "The user gave no answer.";

  AskUserTool();

  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
