#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel::test_support {

// What /proc/PID/stat tells of a process that tests look at.
struct ProcessStat {
  long pid = 0;
  std::string state;
  long ppid = 0;
  long pgrp = 0;
};

// Calls `visit` with every process of the system that can still be read.
template <class Visit>
void for_each_process(Visit visit) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid pgrp ...": the name may hold blanks, so read after its last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    ProcessStat process;
    process.pid = std::strtol(line.c_str(), nullptr, 10);
    if (!(rest >> process.state >> process.ppid >> process.pgrp)) continue;
    visit(process);
  }
}

// Whether some process of `group` still runs. A member that has died but waits to be reaped
// (by its parent, or by an init that takes its time) does not count: it does no more work.
inline bool group_runs(pid_t group) {
  bool runs = false;
  for_each_process([&](const ProcessStat& process) {
    if (process.pgrp == group && process.state != "Z" && process.state != "X") runs = true;
  });
  return runs;
}

// The child of `parent` that runs as the watchdog of its child process groups, if any.
inline std::optional<pid_t> watchdog_of(pid_t parent) {
  std::optional<pid_t> found;
  for_each_process([&](const ProcessStat& process) {
    if (process.ppid != parent || process.state == "Z") return;
    std::ifstream cmdline("/proc/" + std::to_string(process.pid) + "/cmdline");
    std::string name;
    if (std::getline(cmdline, name, '\0') && name == "quorvel-watchdog") {
      found = static_cast<pid_t>(process.pid);
    }
  });
  return found;
}

// Waits up to `limit` for the watchdog `pid` to have started and to read what it is told: until
// then it carries the name of the program it was started from. A build with sanitizers takes a
// while to start on a busy machine.
inline bool watchdog_ready(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // The kernel keeps 15 bytes of the name the watchdog gives itself.
    if (std::getline(comm, name) && name == std::string("quorvel-watchdog").substr(0, 15)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits up to `limit` for every process of `group` to stop; true when none runs any more.
inline bool group_stops(pid_t group,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (group_runs(group)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvel::test_support
