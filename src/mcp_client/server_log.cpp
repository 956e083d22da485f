/*
 * Keeps what one server writes on its standard error in a capped log file that is rotated to a
 * ".1" copy when full. write() drives everything: it cuts the bytes so that no piece takes the
 * file past the cap, and calls rotate() whenever the cap is reached. open() runs lazily, again
 * after each rotation, and takes the size of the file it finds from fstat. Any failure to make the
 * folder, open the file or write sets failed_, and every later write is dropped.
 */
#include "mcp_client/server_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/notice.h"

namespace quorvel::mcp_client {
namespace {

constexpr std::string_view kServerLogTarget = "mcp_client::server_log";

}  // namespace

ServerLog::ServerLog(std::optional<std::filesystem::path> folder, std::string name,
                     std::size_t cap_bytes)
    : cap_bytes_(cap_bytes == 0 ? 1 : cap_bytes) {
  if (folder) path_ = *folder / (name + ".log");
}

bool ServerLog::open() {
  if (fd_) return true;
  // failed_ latches: once opening has failed, no later write tries again.
  if (failed_ || !path_) return false;
  if (!platform::create_private_dirs(path_->parent_path())) {
    failed_ = true;
    return false;
  }
  // O_NOFOLLOW: the log folder is ours, and a link planted in it must not redirect the writes.
  auto opened = platform::open_regular_file(*path_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
  if (!opened) {
    failed_ = true;
    // Left as it is, and never rotated: the server's standard error goes nowhere instead.
    if (opened.error().not_regular) {
      platform::notify_user(kServerLogTarget,
                            fmt::format("{} is not a regular file, so it is left as it is and "
                                        "what the server writes on its standard error is not kept",
                                        platform::display_path(*path_)));
    }
    return false;
  }
  fd_ = std::move(*opened);
  struct stat info {};
  // An existing log that is appended to counts toward the cap; if fstat fails it counts as empty.
  size_ = ::fstat(fd_.get(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return true;
}

void ServerLog::rotate() {
  fd_.reset();
  std::filesystem::path older = *path_;
  older += ".1";
  std::error_code ignored;
  // Renaming replaces any older ".1" copy; the next open() then creates a fresh "{name}.log".
  std::filesystem::rename(*path_, older, ignored);
  size_ = 0;
}

void ServerLog::write(std::string_view bytes) {
  while (!bytes.empty() && open()) {
    if (size_ >= cap_bytes_) {
      rotate();
      continue;
    }
    // Only what fits below the cap is written. With a cap of 100 and size_ at 90, 30 bytes go as
    // 10, then a rotation, then 20 into the new file.
    const std::string_view piece = bytes.substr(0, cap_bytes_ - size_);
    if (platform::write_whole(fd_.get(), piece) != 0) {
      // A failed write drops the rest of these bytes and every later write.
      failed_ = true;
      fd_.reset();
      return;
    }
    size_ += piece.size();
    bytes.remove_prefix(piece.size());
  }
}

}  // namespace quorvel::mcp_client
