#include "cli/base/console_prompts.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "cli/base/mascot_glyph.h"
#include "platform/cancel_flag.h"
#include "platform/console_escape.h"
#include "platform/type_ahead.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli {

namespace {

using agent_core::permissions::ApprovalDecision;

// One prompt at a time on the console, whoever asks.
std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

// One prompt and the line typed for it, other prompts kept waiting meanwhile. A paste of several
// lines, or a key pressed while the model was still at work, must not answer a question the user
// has not seen yet.
ConsoleLine prompt_for_line(const ConsoleStreams& streams, std::string_view prompt) {
  std::lock_guard lock(console_mutex());
  platform::discard_type_ahead(streams.input_fd);
  std::fwrite(prompt.data(), 1, prompt.size(), streams.output);
  (void)std::fflush(streams.output);
  return read_console_line(streams.input_fd, streams.cancel.get());
}

std::string shown_in_prompt(std::string_view outside_text) {
  return platform::escape_for_console(outside_text, platform::KeptControls::LineFeed);
}

// The call the user answers for must read as it will run.
std::string shown_as_it_runs(std::string_view outside_text) {
  return platform::escape_for_console(outside_text, platform::KeptControls::AsItRuns);
}

}  // namespace

ConsoleLine read_console_line(int fd, const platform::CancelFlag* cancel) {
  ConsoleLine line;
  for (;;) {
    if (cancel && !platform::wait_for_input(fd, *cancel))
      return ConsoleLine{ConsoleLine::Kind::End, {}};
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ConsoleLine{ConsoleLine::Kind::Error, std::strerror(errno)};
    if (n == 0) break;
    line.text.push_back(byte);
    if (byte == '\n') break;
  }
  if (line.text.empty()) return ConsoleLine{ConsoleLine::Kind::End, {}};
  if (!platform::is_valid_utf8(line.text)) {
    return ConsoleLine{ConsoleLine::Kind::Error, "the line is not UTF-8 text"};
  }
  line.kind = ConsoleLine::Kind::Line;
  return line;
}

ApprovalDecision approval_decision(const ConsoleLine& line) {
  if (line.kind == ConsoleLine::Kind::Error) return ApprovalDecision::Deny;
  if (line.kind == ConsoleLine::Kind::End) return ApprovalDecision::Cancel;
  const std::string answer = platform::to_lower(platform::trim_white_space(line.text));
  if (answer == "y" || answer == "yes") return ApprovalDecision::Approve;
  if (answer == "a" || answer == "all") return ApprovalDecision::ApproveAll;
  if (answer == "s" || answer == "skip" || answer == "deny") return ApprovalDecision::DenyAll;
  if (answer == "c" || answer == "q" || answer == "quit" || answer == "cancel") {
    return ApprovalDecision::Cancel;
  }
  return ApprovalDecision::Deny;
}

std::string approval_prompt(const agent_core::permissions::ApprovalRequest& request) {
  std::string arguments;
  try {
    arguments = request.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    arguments.clear();
  }
  // Where an answer covers only this call, offering "all" would promise more than it keeps.
  const std::string_view answers = request.answer_remembered
                                       ? "y=yes/n=no/a=yes to all/s=deny all/c=cancel"
                                       : "y=yes/n=no/c=cancel";
  return fmt::format("\n{} [approve] {}({}) [{}]? ", mascot_glyph(GlyphRole::Notice),
                     shown_as_it_runs(request.tool_name), shown_as_it_runs(arguments), answers);
}

std::optional<std::string> ask_line_on_console(std::string_view question,
                                               const ConsoleStreams& streams) {
  ConsoleLine line = prompt_for_line(streams, shown_in_prompt(question));
  if (line.kind != ConsoleLine::Kind::Line) return std::nullopt;
  return std::move(line.text);
}

ApprovalDecision ConsoleApprovalHandler::request_approval(
    agent_core::permissions::ApprovalRequest request) {
  return approval_decision(prompt_for_line(streams_, approval_prompt(request)));
}

std::optional<std::string> ConsoleUserInteraction::ask(const std::string& question) {
  const ConsoleLine line = prompt_for_line(
      streams_, fmt::format("\n{} [ask_user] {}\nanswer> ", mascot_glyph(GlyphRole::Notice),
                            shown_in_prompt(question)));
  if (line.kind != ConsoleLine::Kind::Line) return std::nullopt;
  // A blank line is an answer, the empty text: a skipped question must not end a questionnaire.
  return std::string(platform::trim_white_space(line.text));
}

}  // namespace quorvel::cli
