#pragma once

// Running out of descriptors on purpose: the tests of what the program does when it has none
// left to open.

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace quorvel::test_support {

// The sanitizers check whether memory is readable by writing it to a pipe of their own: with no
// descriptor left, a sound object reads as a broken one. Such tests run in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kShortageConfusesSanitizers = true;
#else
inline constexpr bool kShortageConfusesSanitizers = false;
#endif

struct DescriptorShortage {
  std::vector<platform::UniqueFd> held;  // dropping them ends the shortage
  int error = 0;                         // why the last open failed: EMFILE once all are taken
};

// Opens /dev/null until the process may open no more.
inline DescriptorShortage use_up_descriptors() {
  DescriptorShortage shortage;
  for (;;) {
    platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) {
      shortage.error = errno;
      return shortage;
    }
    shortage.held.push_back(std::move(fd));
  }
}

}  // namespace quorvel::test_support
