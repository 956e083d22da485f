#pragma once

// Runs a real child process for tests that drive the binary or a shell, capturing its output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process_group.h"

namespace quorvel::cli::testing {

struct ProgramResult {
  int status = -1;         // exit status, or 128 + signal
  bool signalled = false;  // a signal ended it, rather than the program itself
  long max_rss_kib = 0;    // its peak resident memory, as wait4 tells it
  std::string out;
  std::string err;
};

// A started child with its three standard streams on pipes, for tests that act on it while it
// runs (send input late, signal it).
class RunningProgram {
 public:
  // Starts `argv[0]` (an absolute path) with exactly `env` as its environment, in `cwd` when
  // one is given. `pid()` is -1 when it could not be started.
  RunningProgram(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& cwd = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close_pair(in);
      return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      close_pair(in);
      close_pair(out);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, args.data(), envp.data()) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  pid_t pid() const { return pid_; }

  // Input is small in these tests; a child that does not read it gets EPIPE, which we ignore.
  void write_input(const std::string& text) {
    if (in_ >= 0 && !text.empty()) {
      [[maybe_unused]] auto written = write(in_, text.data(), text.size());
    }
  }

  // Closes the child's input, reads both output streams to their end and waits for it.
  ProgramResult finish() {
    ProgramResult result;
    close_fd(in_);
    if (pid_ < 0) {
      close_fd(out_);
      close_fd(err_);
      return result;
    }
    std::array<pollfd, 2> fds{{{out_, POLLIN, 0}, {err_, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          --open_count;
          fds[i].fd = -1;
        }
      }
    }
    close_fd(out_);
    close_fd(err_);
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.max_rss_kib = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signalled = WIFSIGNALED(status);
    pid_ = -1;
    return result;
  }

 private:
  static void close_pair(int (&fds)[2]) {
    close(fds[0]);
    close(fds[1]);
  }
  static void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Whether the process group has gone within five seconds. Killed processes that their parent
// left behind are reaped by the system's init, which may take a moment.
inline bool group_gone(pid_t group) {
  return test_support::group_stops(group, std::chrono::seconds(5));
}

// Starts `argv[0]` (an absolute path) with exactly `env` as its environment, feeds it
// `input` on standard input and waits for it to end.
inline ProgramResult run_program(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env = {},
                                 const std::string& input = {},
                                 const std::filesystem::path& cwd = {}) {
  RunningProgram program(argv, env, cwd);
  program.write_input(input);
  return program.finish();
}

}  // namespace quorvel::cli::testing
