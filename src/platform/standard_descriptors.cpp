#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quorvel::platform {
namespace {

std::atomic<bool> standard_descriptors_output_closed{false};

bool standard_descriptors_is_closed(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

}  // namespace

void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!standard_descriptors_is_closed(fd)) continue;
    if (fd == 1) standard_descriptors_output_closed = true;
    // Inherited by children on purpose: a standard descriptor must stay one in them too.
    const int opened = ::open("/dev/null", O_RDWR);  // NOLINT(android-cloexec-open)
    if (opened < 0) continue;
    // The lowest free number is normally `fd` itself, the lower ones being filled already.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool standard_output_was_closed() {
  return standard_descriptors_output_closed;
}

}  // namespace quorvel::platform
