#include "cli/console_prompts.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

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
  static std::mutex mutex;
  return mutex;
}

void write_prompt(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

}  // namespace

namespace {

// Waits until `fd` has input or the flag is set; false once the flag is set.
bool wait_for_input(int fd, const platform::CancelFlag& cancel) {
  const int cancel_fd = cancel.wait_fd();
  if (cancel_fd < 0) return !cancel.is_set();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (cancel.is_set()) return false;
    // A poll failure or a hung-up input is left for read to report.
    return true;
  }
}

}  // namespace

ConsoleLine read_console_line(int fd, const platform::CancelFlag* cancel) {
  ConsoleLine line;
  for (;;) {
    if (cancel && !wait_for_input(fd, *cancel)) return ConsoleLine{ConsoleLine::Kind::End, {}};
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ConsoleLine{ConsoleLine::Kind::Error, {}};
    if (n == 0) break;
    line.text.push_back(byte);
    if (byte == '\n') break;
  }
  if (line.text.empty()) return ConsoleLine{ConsoleLine::Kind::End, {}};
  if (!platform::is_valid_utf8(line.text)) return ConsoleLine{ConsoleLine::Kind::Error, {}};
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
  return fmt::format("\n{} [approve] {}({}) [y=yes/n=no/a=yes to all/s=deny all/c=cancel]? ",
                     mascot_glyph(GlyphRole::Notice), request.tool_name, arguments);
}

ApprovalDecision ConsoleApprovalHandler::request_approval(
    agent_core::permissions::ApprovalRequest request) {
  std::lock_guard lock(console_mutex());
  write_prompt(streams_.output, approval_prompt(request));
  return approval_decision(read_console_line(streams_.input_fd, streams_.cancel.get()));
}

std::optional<std::string> ConsoleUserInteraction::ask(const std::string& question) {
  std::lock_guard lock(console_mutex());
  write_prompt(streams_.output, fmt::format("\n{} [ask_user] {}\nanswer> ",
                                            mascot_glyph(GlyphRole::Notice), question));
  const ConsoleLine line = read_console_line(streams_.input_fd, streams_.cancel.get());
  if (line.kind != ConsoleLine::Kind::Line) return std::nullopt;
  // A blank line is an answer, the empty text: a skipped question must not end a questionnaire.
  return std::string(platform::trim_white_space(line.text));
}

}  // namespace quorvel::cli
