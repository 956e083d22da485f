/*
 * Implements the free-text ask_user tool: call passes the `question` argument to the user
 * interaction and returns the reply unchanged. It answers kNoUserChannel when no interaction is
 * configured and kNoAnswer when the interaction returns nothing.
 */
#include "agent_core/planning/ask_user_tool.h"

#include "agent_core/tools/builtin/tool_arguments.h"
#include "conversation/user_interaction.h"

namespace quorvel::agent_core {

AskUserTool::AskUserTool()
    : ToolHandler(conversation::Tool::make(
          "ask_user", "Ask the user a question and wait for a text response.",
          {{"properties",
            {{"question", {{"description", "Question to ask the user"}, {"type", "string"}}}}},
           {"required", {"question"}},
           {"type", "object"}})) {}

std::string AskUserTool::approval_kind(const nlohmann::json& /*arguments*/) const {
  return std::string(kApprovalAskUser);
}

ToolOutput AskUserTool::call(nlohmann::json arguments, const ToolContext& context,
                             const std::string& /*call_id*/,
                             const platform::CancelFlag& /*cancel*/) const {
  // The channel is checked before the argument is read, so a missing channel is reported whatever
  // the arguments hold.
  if (!context.user_interaction) return ToolOutput::error(std::string(kNoUserChannel));
  auto answer = context.user_interaction->ask(string_argument(arguments, "question"));
  if (!answer) return ToolOutput::error(std::string(kNoAnswer));
  return ToolOutput::success(std::move(*answer));
}

}  // namespace quorvel::agent_core
