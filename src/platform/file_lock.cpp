#include "platform/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace quorvel::platform {

tl::expected<FileLock, FileError> FileLock::acquire(const std::filesystem::path& path) {
  const auto failure = [&path](std::string_view verb, int code) {
    return tl::unexpected(FileError{
        fmt::format("failed to {} {}: {}", verb, display_path(path), std::strerror(code)), code});
  };
  // O_NOFOLLOW: a link planted in the lock's place must not make us create a file elsewhere.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return failure("open", errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failure("lock", errno);
  }
  return FileLock(std::move(fd));
}

}  // namespace quorvel::platform
