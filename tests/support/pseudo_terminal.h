#pragma once

// A pseudo-terminal for tests of code that reads keys from a terminal: the code under test gets
// `terminal()`, the test types at the other side and reads back what the terminal echoed.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::test_support {

class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  ~PseudoTerminal() {
    if (terminal_ >= 0) ::close(terminal_);
    if (keyboard_ >= 0) ::close(keyboard_);
  }

  [[nodiscard]] bool open() {
    return ::openpty(&keyboard_, &terminal_, nullptr, nullptr, nullptr) == 0;
  }

  // The side the code under test reads from; its modes are those that code sets.
  int terminal() const { return terminal_; }

  termios mode() const {
    termios current{};
    EXPECT_EQ(::tcgetattr(terminal_, &current), 0);
    return current;
  }

  [[nodiscard]] ::testing::AssertionResult type(std::string_view keys) {
    const ssize_t n = ::write(keyboard_, keys.data(), keys.size());
    if (n == static_cast<ssize_t>(keys.size())) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wrote " << n << " of " << keys.size() << " bytes";
  }

  // Waits until the reader has the terminal out of line mode, so keys typed from then on reach
  // it one by one.
  [[nodiscard]] bool wait_until_raw() {
    for (int i = 0; i < 500; ++i) {
      drain();
      if ((mode().c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for a read on the terminal to end, reading the echo meanwhile so it never blocks.
  template <class T>
  T finish(std::future<T>& pending) {
    while (pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) drain();
    drain();
    return pending.get();
  }

  // Reads whatever the terminal echoed, so its buffer never fills.
  void drain() {
    pollfd fd{keyboard_, POLLIN, 0};
    char buffer[4096];
    while (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) {
      const ssize_t n = ::read(keyboard_, buffer, sizeof buffer);
      if (n <= 0) break;
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // All the terminal has echoed so far.
  const std::string& shown() const { return shown_; }

 private:
  int keyboard_ = -1;
  int terminal_ = -1;
  std::string shown_;
};

}  // namespace quorvel::test_support
