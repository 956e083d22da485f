/*
 * Puts approval requests and ask_user questions on the console and reads the user's answers. Every
 * prompt takes one process-wide mutex, writes and flushes its text, then reads a single line from
 * the input descriptor one byte at a time. read_console_line sorts what came back into Line, End
 * or Error. approval_decision turns that into a decision, and answer turns it into trimmed text or
 * no answer. Text from the model passes through shown_on_console before it is shown.
 * ConsoleApprovalHandler and ConsoleUserInteraction share the same mutex, so their prompts never
 * overlap.
 */
#include "cli/console_prompts.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "cli/mascot_glyph.h"
#include "platform/cancel_flag.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli {

namespace {

using agent_core::permissions::ApprovalDecision;

// One prompt at a time on the console, whoever asks.
std::mutex& console_mutex() {
  // A function-local static is built on first use and shared by both prompt classes, so an
  // approval prompt and a question wait for each other.
  static std::mutex mutex;
  return mutex;
}

// The flush matters because a read follows at once. A prompt with no line feed could otherwise
// stay in the stdio buffer while the user is expected to answer.
void write_prompt(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

}  // namespace

ConsoleLine read_console_line(int fd, const platform::CancelFlag* cancel) {
  ConsoleLine line;
  for (;;) {
    // A false result means the cancel flag was set while waiting. Any bytes already taken for this
    // line are dropped.
    if (cancel && !platform::wait_for_input(fd, *cancel))
      return ConsoleLine{ConsoleLine::Kind::End, {}};
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    // A signal that interrupts the read is not an end of input, so the read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ConsoleLine{ConsoleLine::Kind::Error, std::strerror(errno)};
    // End of file ends the loop. Bytes read before it still make a Line, just without a line feed.
    if (n == 0) break;
    line.text.push_back(byte);
    if (byte == '\n') break;
  }
  // Empty here only when end of file came before any byte. A bare "\n" is one byte and counts as a
  // Line.
  if (line.text.empty()) return ConsoleLine{ConsoleLine::Kind::End, {}};
  // The whole line is checked at once, so a multibyte character that arrived over several reads is
  // judged complete.
  if (!platform::is_valid_utf8(line.text)) {
    return ConsoleLine{ConsoleLine::Kind::Error, "the line is not UTF-8 text"};
  }
  line.kind = ConsoleLine::Kind::Line;
  return line;
}

ApprovalDecision approval_decision(const ConsoleLine& line) {
  // A failed read denies only this call, while an ended input cancels. For example, " Yes\n" is
  // trimmed and lowercased to "yes", which gives Approve. "n", "no" or any unknown word falls
  // through to Deny.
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
    // The arguments are dumped on one line, with non-ASCII left unescaped and invalid UTF-8
    // replaced rather than thrown. Any other json exception leaves the arguments shown as empty
    // parentheses.
    arguments = request.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    arguments.clear();
  }
  // Where an answer covers only this call, offering "all" would promise more than it keeps.
  const std::string_view answers = request.answer_remembered
                                       ? "y=yes/n=no/a=yes to all/s=deny all/c=cancel"
                                       : "y=yes/n=no/c=cancel";
  return fmt::format("\n{} [approve] {}({}) [{}]? ", mascot_glyph(GlyphRole::Notice),
                     request.tool_name, arguments, answers);
}

ApprovalDecision ConsoleApprovalHandler::request_approval(
    agent_core::permissions::ApprovalRequest request) {
  // The lock is held from writing the prompt to reading its answer, so no second prompt appears
  // while the first one waits.
  std::lock_guard lock(console_mutex());
  write_prompt(streams_.output, approval_prompt(request));
  return approval_decision(read_console_line(streams_.input_fd, streams_.cancel.get()));
}

std::string shown_on_console(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const platform::Utf8Char c = platform::decode_utf8_char(text);
    const std::string_view bytes = text.substr(0, c.size);
    text.remove_prefix(c.size);
    if (!c.valid) {
      shown += "\uFFFD";
    } else if (c.code_point == '\n') {
      shown += "\\n";
    } else if (c.code_point == '\t') {
      shown += "\\t";
    } else if (c.code_point == '\r') {
      shown += "\\r";
    } else if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0)) {
      shown += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
    } else {
      // A valid printable character is copied as its original bytes.
      shown += bytes;
    }
  }
  return shown;
}

std::optional<std::string> ConsoleUserInteraction::ask(const std::string& question) {
  return answer(shown_on_console(question));
}

std::optional<conversation::QuestionAnswers> ConsoleUserInteraction::ask_questions(
    std::vector<conversation::UserQuestion> questions) {
  return conversation::ask_in_turn(questions, [this](const conversation::UserQuestion& question) {
    // Each text of the model on its own, so the prompt keeps its own line breaks.
    conversation::UserQuestion shown = question;
    // Each text is escaped before question_prompt joins them, so the line breaks that
    // question_prompt adds stay real.
    shown.question = shown_on_console(question.question);
    if (shown.header) shown.header = shown_on_console(*question.header);
    for (auto& option : shown.options) {
      option.label = shown_on_console(option.label);
      if (option.description) option.description = shown_on_console(*option.description);
    }
    return answer(conversation::question_prompt(shown));
  });
}

std::optional<std::string> ConsoleUserInteraction::answer(const std::string& shown_question) {
  std::lock_guard lock(console_mutex());
  write_prompt(streams_.output, fmt::format("\n{} [ask_user] {}\nanswer> ",
                                            mascot_glyph(GlyphRole::Notice), shown_question));
  const ConsoleLine line = read_console_line(streams_.input_fd, streams_.cancel.get());
  // Both End and Error give no answer, unlike the blank line below.
  if (line.kind != ConsoleLine::Kind::Line) return std::nullopt;
  // A blank line is an answer, the empty text: a skipped question must not end a questionnaire.
  return std::string(platform::trim_white_space(line.text));
}

}  // namespace quorvel::cli
