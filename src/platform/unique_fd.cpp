#include "platform/unique_fd.h"

#include <unistd.h>

namespace quorvel::platform {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // close() must not be retried on EINTR: on Linux the descriptor is gone either way.
  if (old >= 0) ::close(old);
}

}  // namespace quorvel::platform
