#pragma once

// Runs the quorvel binary as a child for the cli benches: its wall time, its own peak resident
// memory (read from the child as it exits) and its standard output, in a scratch home of its own.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The binary under test: the one built beside this benchmark, or another build named by
// QUORVEL_BENCH_BINARY to compare two builds on the same machine.
inline std::string quorvel_binary() {
  const char* other = std::getenv("QUORVEL_BENCH_BINARY");
  // Absolute, since the child starts in a folder of its own.
  return other != nullptr && *other != '\0' ? fs::absolute(other).string() : QUORVEL_BINARY;
}

struct ChildRun {
  int exit_code = -1;
  Clock::time_point spawned;
  double wall_seconds = 0;
  // The child's resident high-water mark as it exits, in KiB.
  long peak_rss_kib = 0;
  std::string output;
};

// The VmHWM line of /proc/PID/status, in KiB; 0 when it cannot be read.
inline long resident_high_water_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `argv` in `working_dir` with exactly `env`, standard input from /dev/null, standard output
// into `output_file` and standard error dropped, and reaps it.
//
// The peak memory is read from the child itself just before it goes away, by tracing it only for
// its exit: the kernel folds the parent's own resident size into the child's ru_maxrss at
// exec, so wait4 would report this benchmark's memory whenever it is the larger.
inline std::optional<ChildRun> run_child(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env,
                                         const fs::path& working_dir, const fs::path& output_file) {
  std::vector<char*> argv_ptrs;
  for (const auto& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const auto& entry : env) env_ptrs.push_back(const_cast<char*>(entry.c_str()));
  env_ptrs.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int out_fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (null_fd < 0 || out_fd < 0) {
    if (null_fd >= 0) ::close(null_fd);
    if (out_fd >= 0) ::close(out_fd);
    return std::nullopt;
  }

  ChildRun run;
  run.spawned = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the fake provider's threads may hold
    // locks that the child would never see released.
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(null_fd, 2);
    if (::chdir(working_dir.c_str()) != 0) ::_exit(126);
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(out_fd);
  if (pid < 0) return std::nullopt;

  int status = 0;
  bool exec_stopped = false;
  for (;;) {
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (!WIFSTOPPED(status)) break;
    int deliver = 0;
    if (!exec_stopped && WSTOPSIG(status) == SIGTRAP) {
      // The stop at exec: from here on only the exit is of interest.
      exec_stopped = true;
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    } else if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      run.peak_rss_kib = resident_high_water_kib(pid);
    } else {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  run.wall_seconds = std::chrono::duration<double>(Clock::now() - run.spawned).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = read_file(output_file);
  return run;
}

// A folder standing in for the user's home and the working directory, so no configuration,
// records or project files of the machine take part.
class ScratchHome {
 public:
  explicit ScratchHome(const std::string& name = "bench-startup") {
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    fs::create_directories(config_dir());
    fs::create_directories(work_dir());
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  ~ScratchHome() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  bool usable() const { return !root_.empty(); }
  fs::path home() const { return root_ / "home"; }
  fs::path config_dir() const { return root_ / "home" / ".config"; }
  fs::path work_dir() const { return root_ / "work"; }
  fs::path output_file() const { return root_ / "stdout.txt"; }

  // Drops what a run left behind (records, session index), so every run starts like the first.
  void reset_program_folder() const {
    std::error_code ignored;
    fs::remove_all(config_dir() / "quorvel", ignored);
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home().string(),
                                 "XDG_CONFIG_HOME=" + config_dir().string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

 private:
  fs::path root_;
};

}  // namespace quorvel::bench
