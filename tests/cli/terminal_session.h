#pragma once

// The built program on a pseudo-terminal, typed at as a user would.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/interactive/line_editor.h"

namespace quorvel::cli::testing {

using namespace std::chrono_literals;

// One run of the program with a pseudo-terminal as its controlling terminal.
class TerminalSession {
 public:
  // Runs the built program with `args` after its name, in `work_dir`, with exactly `env`.
  TerminalSession(const std::filesystem::path& work_dir,
                  const std::map<std::string, std::string>& env, std::vector<std::string> args = {},
                  winsize size = {24, 100, 0, 0}) {
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), QUORVEL_BINARY);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty failed";
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Waits until the output after the last expectation holds `text`; consumes up to its end.
  bool expect(std::string_view text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = output_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(left)) {
        ADD_FAILURE() << "never saw \"" << text << "\" in:\n" << output_.substr(consumed_);
        return false;
      }
    }
  }

  // Waits for the line prompt, then lets the editor settle into its own terminal mode before
  // typing: a Ctrl-C typed earlier would still be a signal.
  bool expect_prompt() {
    if (!expect(kLinePrompt)) return false;
    std::this_thread::sleep_for(200ms);
    return true;
  }

  // Closes the terminal, as when its window is closed: the program gets SIGHUP.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }

  // Gives the terminal a new size, as when its window is resized: the program gets SIGWINCH.
  void resize(unsigned short rows, unsigned short cols) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
  }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The exit status (128 + signal for a signal death), or nothing if the program is still
  // running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      rusage usage{};
      const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
      if (done == pid_) {
        cpu_ = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        signalled_ = WIFSIGNALED(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (master_ < 0) {
        std::this_thread::sleep_for(20ms);
      } else {
        read_some(50ms);
      }
    }
    return status_;
  }

  const std::string& output() const { return output_; }
  // The CPU time the program used, once it has ended.
  std::chrono::microseconds cpu_time() const { return cpu_; }
  // The terminal's controlling side; its modes are those the program sees.
  int terminal() const { return master_; }
  pid_t pid() const { return pid_; }
  // Whether a signal ended the program, rather than the program itself.
  bool signalled() const { return signalled_; }

 private:
  // Reads what the program wrote; false when nothing came in time or the terminal closed.
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      std::this_thread::sleep_for(10ms);  // EIO once the program has closed the terminal
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::size_t consumed_ = 0;
  std::optional<int> status_;
  bool signalled_ = false;
  std::chrono::microseconds cpu_{0};
};

}  // namespace quorvel::cli::testing
