#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::testing {

// What a piece of work cost, measured in a process of its own: CPU time (user and system) and
// the peak resident size.
struct ChildUsage {
  bool succeeded = false;
  double cpu_seconds = 0;
  double peak_mib = 0;

  // One line of figures in the test's output, to compare runs by.
  void print(const std::string& what) const {
    std::printf("[ figures  ] %s: %.2f s CPU, %.0f MiB peak\n", what.c_str(), cpu_seconds,
                peak_mib);
  }
};

// Runs `work` in a forked child and reads its cost from wait4, so neither earlier tests of this
// process nor its other threads count. The child starts with this process's resident pages, so
// keep the caller small before the fork. `work` returns whether it did what the test expected.
inline std::optional<ChildUsage> run_measured(const std::function<bool()>& work) {
  // What earlier tests freed but the allocator kept would count as the child's own.
  ::malloc_trim(0);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    bool ok = false;
    try {
      ok = work();
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  pid_t reaped = 0;
  do {
    reaped = ::wait4(child, &status, 0, &usage);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != child) return std::nullopt;
  ChildUsage result;
  result.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return result;
}

}  // namespace quorvel::testing
