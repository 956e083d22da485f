/*
 * Takes flock locks on descriptors and wraps an exclusive one on a lock file in a movable FileLock
 * that owns the descriptor. acquire opens the file, then calls lock_descriptor. That call retries
 * after signals and, on file systems without locks, counts the file as locked after one notice to
 * the user per process.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/notice.h"

namespace quorvel::platform {
namespace {

constexpr std::string_view kFileLockLog = "platform::file_lock";

}  // namespace

int lock_descriptor(int fd, int operation, const std::filesystem::path& shown_path) {
  while (::flock(fd, operation) != 0) {
    const int code = errno;
    // A signal interrupted the wait, so the lock is asked for again.
    if (code == EINTR) continue;
    if (code == ENOLCK || code == EOPNOTSUPP) {
      // Static, so the notice is given once per process however many locks fail. exchange lets
      // only the first thread to get here give it.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        notify_user(kFileLockLog,
                    fmt::format("the file system of {} takes no file locks; going on without "
                                "them, so two runs at once may overwrite each other's changes",
                                display_path(shown_path)));
      }
      return 0;
    }
    // Any other failure goes back to the caller as its errno value; nothing is retried.
    return code;
  }
  return 0;
}

tl::expected<FileLock, FileError> FileLock::acquire(const std::filesystem::path& path) {
  // Every failure message names the verb and the path, and keeps the errno for callers to act on.
  const auto failure = [&path](std::string_view verb, int code) {
    return tl::unexpected(FileError{
        fmt::format("failed to {} {}: {}", verb, display_path(path), std::strerror(code)), code});
  };
  // O_NOFOLLOW: a link planted in the lock's place must not make us create a file elsewhere.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return failure("open", errno);
  // LOCK_EX without LOCK_NB waits here while another process or another FileLock holds the file.
  if (const int code = lock_descriptor(fd.get(), LOCK_EX, path); code != 0) {
    return failure("lock", code);
  }
  // The lock lasts as long as the descriptor that the returned object owns.
  return FileLock(std::move(fd));
}

}  // namespace quorvel::platform
