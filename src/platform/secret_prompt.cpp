#include "platform/secret_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/utf8.h"

namespace quorvel::platform {

namespace {

constexpr std::array<int, 4> kRestoringSignals = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

// What the signal handler needs to put the terminal back; set before the handlers go in.
int g_terminal_fd = -1;
termios g_saved_mode{};
std::array<struct sigaction, kRestoringSignals.size()> g_previous_actions{};

void restore_and_pass_on(int signal_number) {
  ::tcsetattr(g_terminal_fd, TCSANOW, &g_saved_mode);
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
    if (kRestoringSignals[i] == signal_number) {
      ::sigaction(signal_number, &g_previous_actions[i], nullptr);
    }
  }
  // Blocked while this handler runs: delivered to the previous disposition once it returns.
  ::raise(signal_number);
}

// Echo off and keys one at a time for its life; the saved mode and signal dispositions come back
// when it ends, whichever way the read ends.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) {
      error_ = errno;
      return;
    }
    g_terminal_fd = fd;
    g_saved_mode = saved_;
    struct sigaction action {};
    action.sa_handler = restore_and_pass_on;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      ::sigaction(kRestoringSignals[i], &action, &g_previous_actions[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) error_ = errno;
    active_ = true;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  ~QuietTerminal() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      ::sigaction(kRestoringSignals[i], &g_previous_actions[i], nullptr);
    }
  }

  // The errno value of a failure to take the terminal over, or 0.
  int error() const { return error_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  int error_ = 0;
};

void write_out(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

// Removes the last character, with all of its bytes.
void erase_last_character(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) break;
  }
}

SecretRead finished_line(std::string text) {
  if (!is_valid_utf8(text)) return {SecretRead::Kind::Error, "the line is not UTF-8 text"};
  return {SecretRead::Kind::Line, std::move(text)};
}

SecretRead read_keys(int fd) {
  std::string text;
  for (;;) {
    char key = 0;
    const ssize_t n = ::read(fd, &key, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {SecretRead::Kind::Error, std::strerror(errno)};
    if (n == 0) return text.empty() ? SecretRead{SecretRead::Kind::End, {}} : finished_line(text);
    switch (key) {
      case '\r':
      case '\n':
        return finished_line(std::move(text));
      case '\x03':
        return {SecretRead::Kind::Interrupted, {}};
      case '\x04':
        if (text.empty()) return {SecretRead::Kind::End, {}};
        break;
      case '\x7f':
      case '\b':
        erase_last_character(text);
        break;
      case '\x15':  // Ctrl-U
        text.clear();
        break;
      default:
        // Other control characters have no place in a key.
        if (static_cast<unsigned char>(key) >= 0x20) text.push_back(key);
    }
  }
}

}  // namespace

SecretRead read_secret_line(int fd, std::FILE* out, std::string_view prompt) {
  SecretRead read;
  {
    QuietTerminal terminal(fd);
    if (terminal.error() != 0) return {SecretRead::Kind::Error, std::strerror(terminal.error())};
    write_out(out, prompt);
    read = read_keys(fd);
  }
  // The Enter that ended the line was not echoed.
  write_out(out, "\n");
  return read;
}

}  // namespace quorvel::platform
