#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/permissions/approval.h"
#include "conversation/user_interaction.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::cli {

// Where the prompts write and read: standard output and standard input unless a test hands in
// pipes.
struct ConsoleStreams {
  int input_fd = 0;
  std::FILE* output = stdout;
  // The run's cancel flag: a prompt still waiting for its answer when Ctrl-C sets it gives up
  // as if the input had ended, so the run can end without the user typing a line first.
  std::shared_ptr<const platform::CancelFlag> cancel;
};

// One line read for a prompt. Bytes are read one at a time, so nothing after the line feed is
// taken from the input: the next prompt (or the next line of the interactive loop) gets it.
struct ConsoleLine {
  enum class Kind { Line, End, Error };
  Kind kind = Kind::End;
  // The line with its line feed (when it had one), or the reason of an Error.
  std::string text;
};
// With `cancel`, a read that is still waiting when the flag is set ends as Kind::End; what was
// typed of the line so far is dropped.
[[nodiscard]] ConsoleLine read_console_line(int fd, const platform::CancelFlag* cancel = nullptr);

// The answer table of the approval prompt.
[[nodiscard]] agent_core::permissions::ApprovalDecision approval_decision(const ConsoleLine& line);

// "\n{glyph} [approve] {tool}({arguments}) [y=yes/n=no/a=yes to all/s=deny all/c=cancel]? ",
// without the two "all" answers where the answer is not remembered.
[[nodiscard]] std::string approval_prompt(const agent_core::permissions::ApprovalRequest& request);

// Asks on the console whether a tool call may run. Prompts from several agents at once are put
// one after another, never interleaved.
class ConsoleApprovalHandler final : public agent_core::permissions::ApprovalHandler {
 public:
  explicit ConsoleApprovalHandler(ConsoleStreams streams = {}) : streams_(streams) {}
  [[nodiscard]] agent_core::permissions::ApprovalDecision request_approval(
      agent_core::permissions::ApprovalRequest request) override;

 private:
  ConsoleStreams streams_;
};

// A text of the model as a console prompt shows it: control characters written as \n, \t, \r
// or \u{hex}, so a question cannot move the cursor, repaint the screen or draw a prompt of its
// own; ill-formed bytes as U+FFFD.
[[nodiscard]] std::string shown_on_console(std::string_view text);

// Puts the ask_user questions on the console, structured questions one numbered prompt each;
// what the model wrote is shown with its control characters escaped. An answer comes back
// trimmed, a blank line as the empty text; the end of the input or a failed read is no answer.
class ConsoleUserInteraction final : public conversation::UserInteraction {
 public:
  explicit ConsoleUserInteraction(ConsoleStreams streams = {}) : streams_(streams) {}
  std::optional<std::string> ask(const std::string& question) override;
  std::optional<conversation::QuestionAnswers> ask_questions(
      std::vector<conversation::UserQuestion> questions) override;

 private:
  // Writes the prompt as it is and reads the answer.
  std::optional<std::string> answer(const std::string& shown_question);

  ConsoleStreams streams_;
};

}  // namespace quorvel::cli
