#pragma once

// The process's resident high-water mark, for benchmarks that report the peak memory of what
// they ran: reset it, run, read it.

#include <malloc.h>

#include <fstream>
#include <string>

namespace quorvel::bench {

// Resets VmHWM so the next reading covers only what runs after this call. Memory freed before
// is handed back first, so that what an earlier case left in the allocator's free lists does not
// count as this one's.
inline void reset_peak_memory() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// VmHWM in MiB; 0 when it cannot be read.
inline double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace quorvel::bench
