#pragma once

#include <filesystem>
#include <tl/expected.hpp>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace quorvel::platform {

// An exclusive advisory lock on a lock file, shared by every process of the user that opens the
// same file, and by every thread of this one (each acquire opens the file anew). Held until the
// object is dropped; the process's death releases it too. Guard files that are replaced by
// rename with a lock file of their own beside them, since a lock on the replaced file would stay
// on its old copy.
class FileLock {
 public:
  // Opens (creating it 0600) and locks `path`, waiting while another holder has it.
  [[nodiscard]] static tl::expected<FileLock, FileError> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace quorvel::platform
