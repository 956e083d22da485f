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
// without the two "all" answers where the answer is not remembered; the tool's name and
// arguments with their control characters escaped.
[[nodiscard]] std::string approval_prompt(const agent_core::permissions::ApprovalRequest& request);

// Every prompt below is answered only by what is typed after it appears: on a terminal, what
// was typed ahead is dropped before the prompt is written. Outside text in a prompt is shown
// with its control characters escaped, line feeds aside.

// Writes `question` and reads the line typed for it: the line with its line feed, or nothing
// at the end of the input or on a failed read.
[[nodiscard]] std::optional<std::string> ask_line_on_console(std::string_view question,
                                                             const ConsoleStreams& streams);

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

// Puts the ask_user questions on the console, structured questions one numbered prompt each.
// What the model wrote keeps its line feeds, so a question of several lines prints over several
// lines, and shows its other control characters escaped. An answer comes back trimmed, a blank
// line as the empty text; the end of the input or a failed read is no answer.
class ConsoleUserInteraction final : public conversation::UserInteraction {
 public:
  explicit ConsoleUserInteraction(ConsoleStreams streams = {}) : streams_(streams) {}
  std::optional<std::string> ask(const std::string& question) override;

 private:
  ConsoleStreams streams_;
};

}  // namespace quorvel::cli
