#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/tools/tool_handler.h"
#include "conversation/user_interaction.h"

namespace quorvel::agent_core {

// "ask_user_question": one to four multiple-choice questions through the agent's user
// interaction; the chosen labels come back as JSON keyed by question text.
class AskUserQuestionTool final : public ToolHandler {
 public:
  // What the model reads when the user answered nothing.
  static constexpr std::string_view kDismissedNote =
      "The user dismissed the questions without answering. They chose not to answer \u2014 decide "
      "based on context and do not re-ask.";

  AskUserQuestionTool();

  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// The questions of the arguments, checked as the tool checks them before it asks: the first
// malformed question or option, then the first repeated question text or repeated label of one
// question, gives the message the model reads.
[[nodiscard]] tl::expected<std::vector<conversation::UserQuestion>, std::string>
parse_user_questions(const nlohmann::json& arguments);

}  // namespace quorvel::agent_core
