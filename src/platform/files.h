#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/unique_fd.h"

namespace quorvel::platform {

class CancelFlag;
class Clock;

// `message` names the path and the OS reason ("failed to write /x/y: No space left on device");
// `code` is the errno value behind it.
struct FileError {
  std::string message;
  int code = 0;
  // write_file_atomic only: the new file could not even be created (its temporary file was not
  // opened), as opposed to a failure while writing, syncing or putting it in place.
  bool not_created = false;
  // The path names something other than a regular file (a folder, FIFO, device or socket). It was
  // neither read nor written, and is to be left as it is: not moved aside, not replaced.
  bool not_regular = false;
};

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY with O_APPEND and O_CREAT, say) and keeps the
// descriptor only when it names a regular file: the open itself never waits for a FIFO's other
// end or a device, and nothing is read from or written to anything else (an error with
// `not_regular`). The descriptor is O_CLOEXEC and blocking; links are followed unless `flags`
// holds O_NOFOLLOW. Every read and append below goes through it.
[[nodiscard]] tl::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path,
                                                                  int flags, mode_t mode = 0600);

// Replaces `path` as a whole: a temporary file in the same folder is written, synced and renamed
// over the old one, then the folder is synced. An existing file keeps its mode; a new one gets
// `new_file_mode`. A symbolic link is written through to its target. On failure the old file is
// untouched and the temporary file removed. When `cancel` is given and set before the rename, the
// write gives up with ECANCELED and the old file stays as it was.
[[nodiscard]] tl::expected<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                                              std::string_view data,
                                                              mode_t new_file_mode = 0600,
                                                              const CancelFlag* cancel = nullptr);

// Appends `line` and a line feed in one write() on an O_APPEND descriptor, creating the file 0600.
// `line` must not contain a line feed; a short write is an error. Only a regular file (or a new
// one) is appended to: anything else is an error with `not_regular`.
[[nodiscard]] tl::expected<void, FileError> append_line(const std::filesystem::path& path,
                                                        std::string_view line);

// An append-only file kept open for repeated lines; each line is one write(), so lines from
// several threads or processes never interleave. Opened as append_line opens its file.
class AppendFile {
 public:
  [[nodiscard]] static tl::expected<AppendFile, FileError> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  [[nodiscard]] tl::expected<void, FileError> append_line(std::string_view line) const;
  // Several whole lines, each ending with its "\n", in one write: a reader of the file never
  // sees a line cut by another writer, and a chatty stream costs one call per block.
  [[nodiscard]] tl::expected<void, FileError> append_lines(std::string_view lines) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  AppendFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

// Writes all of `data`, going on after signals and partial writes; 0, or the errno value of the
// failure.
[[nodiscard]] int write_whole(int fd, std::string_view data);

// Reads a whole regular file; a file longer than `max_bytes` is an error (code EFBIG), and so is
// a folder (EISDIR), FIFO, device or socket (`not_regular`), which is never read.
[[nodiscard]] tl::expected<std::string, FileError> read_file(const std::filesystem::path& path,
                                                             std::size_t max_bytes);

// Reads a whole file only when it is a regular file: the path (links followed) is opened without
// blocking and checked before anything is read, so a FIFO or a device named by someone else
// cannot hang the caller. Nothing for a FIFO, device or socket; an error, as from read_file, when
// it cannot be opened or read, is a folder (EISDIR) or is longer than `max_bytes` (EFBIG).
[[nodiscard]] tl::expected<std::optional<std::string>, FileError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// As read_file, but a missing file gives an empty optional. A FIFO or device is not missing: it
// is an error with `not_regular`, so a caller never takes it for a store to create afresh.
[[nodiscard]] tl::expected<std::optional<std::string>, FileError> read_file_if_exists(
    const std::filesystem::path& path, std::size_t max_bytes);

// mkdir -p; folders it creates get mode 0700, existing ones are left as they are.
[[nodiscard]] tl::expected<void, FileError> create_private_dirs(const std::filesystem::path& path);

// Moves an unreadable store out of the way as NAME.bad-<UTC like 20261214T101500Z> (with a
// numeric suffix when that name is taken) and tells the user (notify_user) with `why` and the new
// name. Returns the new path, or nothing when the rename failed (also told).
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path,
                                               std::string_view why);
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path,
                                               std::string_view why, Clock& clock);

// Tells the user (notify_user) that the store at `path` is not a regular file, so it is left as
// it is and what it would hold is kept in memory for this session only.
void notify_not_regular_store(const std::filesystem::path& path);

// The path as it is shown in messages: its bytes decoded lossily.
std::string display_path(const std::filesystem::path& path);

namespace testing {
// Called by write_file_atomic after the temporary file is synced and before the rename, so a
// test can kill the process at the worst moment. An empty function removes the hook.
void set_before_rename_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace quorvel::platform
