/*
 * Works with files through POSIX calls and reports failures as FileError: a message, an errno code
 * and flags for callers to branch on. Opens refuse anything but regular files and never hang on a
 * FIFO or device. write_file_atomic replaces a file by writing a temp file beside it, syncing,
 * renaming it into place and syncing the folder. A test hook, kept in shared state behind a mutex,
 * runs just before that rename. Line appends go out in one write each, reads stop at a byte cap,
 * and unreadable stores can be renamed aside under a timestamped name.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/notice.h"
#include "platform/random_source.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

// The log channel that notify_user messages from this file carry.
constexpr std::string_view kFilesLog = "platform::files";

// Keeps the errno in the error so callers can test it; read_file_impl, for instance, looks for
// ENOENT.
FileError os_error(std::string_view verb, const fs::path& path, int code) {
  return FileError{
      fmt::format("failed to {} {}: {}", verb, display_path(path), std::strerror(code)), code};
}

// Function-local statics are built on first use, so the hook works whatever order statics are
// initialized in.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& hook_slot() {
  static std::function<void()> hook;
  return hook;
}

// The hook is copied under the lock and run outside it, so a hook that sets a new hook does not
// deadlock.
void run_before_rename_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook();
}

// The file a write should replace: a symbolic link is followed so the link itself survives.
fs::path write_target(const fs::path& path) {
  // If symlink_status fails, is_symlink is false and the path is used unchanged; a failed
  // weakly_canonical also falls back to it.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "store" gets ".", so the temp file and the folder sync both use the
  // current folder.
  return parent.empty() ? fs::path(".") : parent;
}

std::string temp_name_for(const fs::path& path) {
  // Shortened so a name near the 255-byte limit still leaves room for the suffix.
  const std::string name = path.filename().string();
  // A 250-byte name keeps 200 bytes, and the dot, ".tmp-", pid, dash and 16 hex digits still stay
  // under 255.
  const std::string_view stem = std::string_view(name).substr(0, 200);
  // The random tag keeps two writers in one process, which share a pid, on different temp names.
  const std::uint64_t tag = system_random().next_u64();
  return fmt::format(".{}.tmp-{}-{:016x}", stem, ::getpid(), tag);
}

int sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  UniqueFd dir(fd);
  // EINVAL and EROFS count as success, since some file systems cannot sync a folder.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

// Guesses why a write came up short without writing again. If the file has reached the size limit
// (RLIMIT_FSIZE), the cause is EFBIG; in every other case it is ENOSPC.
int files_short_write_cause(int fd) {
  rlimit limit{};
  struct stat info {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      ::fstat(fd, &info) == 0 && static_cast<rlim_t>(info.st_size) >= limit.rlim_cur) {
    return EFBIG;
  }
  return ENOSPC;
}

// One write of the whole buffer: appends of whole lines stay whole for readers and writers.
tl::expected<void, FileError> write_once(int fd, const fs::path& path, std::string_view buffer) {
  for (;;) {
    const ssize_t n = ::write(fd, buffer.data(), buffer.size());
    // Retried only when nothing was written, since EINTR with n < 0 means no bytes went out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(os_error("append to", path, errno));
    if (static_cast<std::size_t>(n) != buffer.size()) {
      // A second write would make two pieces of one line, so the kernel is not asked why: a
      // file that reached the size limit is too large, anything else a full disk.
      const int code = files_short_write_cause(fd);
      return tl::unexpected(
          FileError{fmt::format("failed to append to {}: {} (short write: {} of {} bytes)",
                                display_path(path), std::strerror(code), n, buffer.size()),
                    code});
    }
    return {};
  }
}

tl::expected<void, FileError> append_on(int fd, const fs::path& path, std::string_view line) {
  // Rejected before fd is touched, so append_line can pass -1 here for a line it refuses.
  if (line.find('\n') != std::string_view::npos) {
    return tl::unexpected(FileError{
        fmt::format("failed to append to {}: the line contains a line feed", display_path(path)),
        EINVAL});
  }
  // Line and line feed go into one buffer, so they reach the file in a single write.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  return write_once(fd, path, buffer);
}

// A folder carries EISDIR, and any other non-regular file carries code 0. read_file_impl tells the
// two apart by that code.
FileError not_regular_error(std::string_view verb, const fs::path& path, bool folder) {
  FileError error =
      folder ? os_error(verb, path, EISDIR)
             : FileError{
                   fmt::format("failed to {} {}: not a regular file", verb, display_path(path)), 0};
  error.not_regular = true;
  return error;
}

// open_regular_file, also giving what fstat says of the file.
tl::expected<UniqueFd, FileError> open_regular(const fs::path& path, int flags, mode_t mode,
                                               struct stat& info) {
  // The verb only shapes error messages.
  const std::string_view verb = (flags & O_ACCMODE) == O_RDONLY ? "read" : "open";
  // Without O_NONBLOCK, opening a FIFO waits for its other end, and a device may wait too.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    // Opened to write, a folder gives EISDIR; a FIFO nobody reads and a socket give ENXIO, and
    // so does /dev/tty without a terminal.
    if (code == EISDIR || code == ENXIO) {
      return tl::unexpected(not_regular_error(verb, path, code == EISDIR));
    }
    return tl::unexpected(os_error(verb, path, code));
  }
  UniqueFd file(fd);
  // fstat on the open descriptor checks the very file that was opened, not whatever the path names
  // later.
  if (::fstat(file.get(), &info) != 0) return tl::unexpected(os_error(verb, path, errno));
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(not_regular_error(verb, path, S_ISDIR(info.st_mode)));
  }
  // The flag only had to guard the open: reads and writes of the file itself are plain ones.
  const int status_flags = ::fcntl(file.get(), F_GETFL);
  // Clearing O_NONBLOCK takes two fcntl calls; a failure in either one closes the file and reports
  // errno.
  if (status_flags < 0 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return tl::unexpected(os_error(verb, path, errno));
  }
  return file;
}

tl::expected<UniqueFd, FileError> open_append(const fs::path& path) {
  // The 0600 mode applies only when the file is created. O_APPEND puts every write at the current
  // end, even with other writers.
  return open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

}  // namespace

// Same as open_regular, with the stat result thrown away.
tl::expected<UniqueFd, FileError> open_regular_file(const fs::path& path, int flags, mode_t mode) {
  struct stat info {};
  return open_regular(path, flags, mode, info);
}

std::string display_path(const fs::path& path) {
  // Path bytes go through lossy_utf8 before they appear in any message.
  return lossy_utf8(path.native());
}

tl::expected<void, FileError> write_file_atomic(const fs::path& requested, std::string_view data,
                                                mode_t new_file_mode, const CancelFlag* cancel) {
  // Through a symbolic link, the file it points to is replaced and the link stays.
  const fs::path path = write_target(requested);
  // not_created marks failures that come before any temp file exists; the old file is untouched.
  const auto not_created = [&](int code) {
    FileError error = os_error("write", path, code);
    error.not_created = true;
    return tl::unexpected(std::move(error));
  };
  // An existing file keeps its own permission bits: a 0640 file stays 0640 whatever new_file_mode
  // says.
  mode_t mode = new_file_mode & 07777;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return not_created(EISDIR);
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return not_created(errno);
  }

  const fs::path folder = folder_of(path);
  const fs::path temp = folder / temp_name_for(path);
  // O_EXCL never opens a file that is already there. The file stays 0600 until fchmod.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return not_created(errno);
  UniqueFd file(fd);
  // Every later failure removes the temp file, so only the old content remains.
  auto fail = [&](int code) {
    ::unlink(temp.c_str());
    return tl::unexpected(os_error("write", path, code));
  };
  // The mode is set explicitly so the umask cannot narrow a kept mode.
  if (::fchmod(file.get(), mode) != 0) return fail(errno);
  if (int rc = write_whole(file.get(), data); rc != 0) return fail(rc);
  if (::fsync(file.get()) != 0) return fail(errno);
  // Closed here so a failing close (a delayed write error on some file systems) is seen.
  if (::close(file.release()) != 0) return fail(errno);

  // Runs between the finished temp file and the rename.
  run_before_rename_hook();

  // The last moment at which the old file can still be kept.
  if (cancel != nullptr && cancel->is_set()) return fail(ECANCELED);
  // The temp file sits in the target's folder, so rename never crosses file systems and replaces
  // the file in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // The new content is already in place here; a failed sync only reports it.
  if (int rc = sync_folder(folder); rc != 0) return tl::unexpected(os_error("sync", folder, rc));
  return {};
}

// Loops over partial writes and returns 0 or an errno value. A write of 0 bytes gives EIO, so the
// loop cannot spin forever.
int write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

tl::expected<void, FileError> append_line(const fs::path& path, std::string_view line) {
  // A line with a line feed is refused before open, so no file is created for it.
  if (line.find('\n') != std::string_view::npos) return append_on(-1, path, line);
  auto file = open_append(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  return append_on(file->get(), path, line);
}

// The descriptor leaves its UniqueFd and goes into the raw fd_, which the destructor closes.
tl::expected<AppendFile, FileError> AppendFile::open(const fs::path& path) {
  auto file = open_append(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  return AppendFile(path, file->release());
}

// The moved-from object keeps -1, so it closes nothing and its appends fail with EBADF.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed first, so it is not leaked when it is replaced.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, FileError> AppendFile::append_line(std::string_view line) const {
  if (fd_ < 0) return tl::unexpected(os_error("append to", path_, EBADF));
  return append_on(fd_, path_, line);
}

// Many whole lines go out in one write: "a\nb\n" is taken, and "a\nb" is refused before anything
// is written.
tl::expected<void, FileError> AppendFile::append_lines(std::string_view lines) const {
  if (fd_ < 0) return tl::unexpected(os_error("append to", path_, EBADF));
  // Empty text writes nothing and succeeds.
  if (lines.empty()) return {};
  if (lines.back() != '\n') {
    return tl::unexpected(
        FileError{fmt::format("failed to append to {}: the text does not end with a line feed",
                              display_path(path_)),
                  EINVAL});
  }
  return write_once(fd_, path_, lines);
}

namespace {

// Chooses which open failures read_file_impl turns into an empty result instead of an error.
enum class ReadMode : std::uint8_t {
  Strict,           // every failure is an error
  MissingOk,        // a missing file is nothing
  RegularFileOnly,  // a FIFO, device or socket is nothing
};

tl::expected<std::optional<std::string>, FileError> read_file_impl(const fs::path& path,
                                                                   std::size_t max_bytes,
                                                                   ReadMode mode) {
  struct stat info {};
  auto opened = open_regular(path, O_RDONLY, 0, info);
  if (!opened) {
    const FileError& error = opened.error();
    // Only ENOENT counts as missing; a permission error is still an error.
    if (mode == ReadMode::MissingOk && error.code == ENOENT) return std::optional<std::string>{};
    // A FIFO, device or socket reads as nothing, but a folder (EISDIR) stays an error.
    if (mode == ReadMode::RegularFileOnly && error.not_regular && error.code != EISDIR) {
      return std::optional<std::string>{};
    }
    return tl::unexpected(std::move(opened.error()));
  }
  const UniqueFd& file = *opened;
  auto too_large = [&] {
    return tl::unexpected(
        FileError{fmt::format("failed to read {}: the file is larger than {} bytes",
                              display_path(path), max_bytes),
                  EFBIG});
  };
  // A file whose reported size is already over the cap is refused before any read.
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  // The size may change under us, and some files (in /proc) tell none: read until the end, one
  // byte past the cap.
  char buffer[65536];
  for (;;) {
    const std::size_t left = max_bytes - out.size();
    // Near the cap, one byte more than the cap allows is read. With max 10 and 10 bytes read, want
    // is 1: a byte there means too large, and 0 means done.
    const std::size_t want = left >= sizeof buffer ? sizeof buffer : left + 1;
    const ssize_t n = ::read(file.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_error("read", path, errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return too_large();
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

tl::expected<std::string, FileError> read_file(const fs::path& path, std::size_t max_bytes) {
  auto result = read_file_impl(path, max_bytes, ReadMode::Strict);
  if (!result) return tl::unexpected(std::move(result.error()));
  // Strict mode never gives an empty optional, so dereferencing twice is sound.
  return std::move(**result);
}

tl::expected<std::optional<std::string>, FileError> read_regular_file(const fs::path& path,
                                                                      std::size_t max_bytes) {
  return read_file_impl(path, max_bytes, ReadMode::RegularFileOnly);
}

tl::expected<std::optional<std::string>, FileError> read_file_if_exists(const fs::path& path,
                                                                        std::size_t max_bytes) {
  return read_file_impl(path, max_bytes, ReadMode::MissingOk);
}

tl::expected<void, FileError> create_private_dirs(const fs::path& path) {
  // Each component is made 0700 in turn. Folders that already exist keep their own mode.
  if (path.empty()) return {};
  fs::path current;
  for (const fs::path& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int code = errno;
    struct stat info {};
    // "/" of an absolute path lands here: EEXIST, and a folder.
    if (code == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // Something that exists but is not a folder, or cannot be stat'ed, is reported as ENOTDIR.
    if (code == EEXIST) return tl::unexpected(os_error("create folder", current, ENOTDIR));
    // A component we may not create (EACCES on "/home", say) is fine if it is already there.
    if (::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return tl::unexpected(os_error("create folder", current, code));
  }
  return {};
}

std::optional<fs::path> set_aside(const fs::path& path, std::string_view why) {
  return set_aside(path, why, real_clock());
}

std::optional<fs::path> set_aside(const fs::path& path, std::string_view why, Clock& clock) {
  // The stamp is UTC to the second, in the form name.bad-YYYYMMDDTHHMMSSZ.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.now());
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = fmt::format("{}.bad-{}", path.filename().string(), stamp);
  const fs::path folder = path.parent_path();
  auto moved = [&](const fs::path& target) {
    notify_user(kFilesLog, fmt::format("{} is unreadable ({}); moved it aside to {}",
                                       display_path(path), why, display_path(target)));
    return target;
  };
  auto not_moved = [&](std::string_view reason) {
    notify_user(kFilesLog, fmt::format("{} is unreadable ({}) and could not be moved aside: {}",
                                       display_path(path), why, reason));
    return std::nullopt;
  };
  // Never overwrite an earlier set-aside copy: it may be the only one of its data.
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? base : fmt::format("{}-{}", base, n);
    const fs::path target = folder / name;
    // RENAME_NOREPLACE fails with EEXIST instead of replacing an earlier copy.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return moved(target);
    }
    int code = errno;
    if (code == EEXIST) continue;
    if (code == EINVAL || code == ENOSYS) {
      // The file system cannot refuse to replace: check first, then rename.
      std::error_code ec;
      // symlink_status counts even a dangling link as a taken name.
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return moved(target);
      code = errno;
    }
    // Any other failure stops the attempts and tells the user why.
    return not_moved(std::strerror(code));
  }
  return not_moved("too many earlier copies");
}

void notify_not_regular_store(const fs::path& path) {
  notify_user(kFilesLog, fmt::format("{} is not a regular file, so it is left as it is; this "
                                     "session keeps what it would hold in memory only",
                                     display_path(path)));
}

namespace testing {
// An empty function clears the hook.
void set_before_rename_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}
}  // namespace testing

}  // namespace quorvel::platform
