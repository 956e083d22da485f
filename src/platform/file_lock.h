#pragma once

#include <filesystem>
#include <tl/expected.hpp>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace quorvel::platform {

// An exclusive advisory lock on a lock file, shared by every process of the user that opens the
// same file, and by every thread of this one (each acquire opens the file anew). Held until the
// object is dropped; the process's death releases it too. Guard files that are replaced by
// rename with a lock file of their own beside them (`<store>.lock`, never deleted), since a lock
// on the replaced file would stay on its old copy. Hold one at a time, and never across a
// prompt, a model request or a tool call.
class FileLock {
 public:
  // Opens (creating it 0600) and locks `path`, waiting while another holder has it. On a file
  // system without locks the user is told once and the object holds no lock: the store is then
  // kept as well as it can be, not given up.
  [[nodiscard]] static tl::expected<FileLock, FileError> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

// flock(2) on `fd` (LOCK_SH or LOCK_EX), going on after signals. A file system without locks
// (ENOLCK, EOPNOTSUPP) counts as locked, after telling the user once per process; any other
// failure is its errno value.
[[nodiscard]] int lock_descriptor(int fd, int operation, const std::filesystem::path& shown_path);

}  // namespace quorvel::platform
