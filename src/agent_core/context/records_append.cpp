#include "agent_core/context/records_append.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "conversation/credential_arguments.h"
#include "conversation/records_file.h"
#include "conversation/records_line.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/notice.h"
#include "platform/unicode_text.h"
#include "platform/unique_fd.h"

namespace quorvel::agent_core::records {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordsAppendLog = "agent_core::records";
constexpr std::size_t kScanChunk = 64 * 1024;
// A last line longer than this is not read to be judged: it is treated as torn.
constexpr std::size_t kMaxTailBytes = std::size_t{256} << 20;
constexpr int kMaxSideFileTries = 100;

platform::FileError os_error(std::string_view what, const fs::path& path, int code) {
  return platform::FileError{
      fmt::format("failed to {} {}: {}", what, platform::display_path(path), std::strerror(code)),
      code};
}

int read_at(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return EIO;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return 0;
}

// Where the last line of a file of `size` bytes begins: just after its last line feed.
tl::expected<off_t, int> last_line_start(int fd, off_t size) {
  std::string chunk;
  off_t end = size;
  while (end > 0) {
    const off_t begin =
        end > static_cast<off_t>(kScanChunk) ? end - static_cast<off_t>(kScanChunk) : 0;
    chunk.resize(static_cast<std::size_t>(end - begin));
    if (const int code = read_at(fd, chunk.data(), chunk.size(), begin); code != 0) {
      return tl::unexpected(code);
    }
    const std::size_t lf = chunk.rfind('\n');
    if (lf != std::string::npos) return begin + static_cast<off_t>(lf) + 1;
    end = begin;
  }
  return 0;
}

std::string utc_stamp(platform::Clock& clock) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.now());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

// Writes `bytes` to a new file "NAME.torn-<UTC>" beside `path` (a numeric suffix when taken).
tl::expected<fs::path, platform::FileError> write_side_file(const fs::path& path,
                                                            std::string_view bytes,
                                                            platform::Clock& clock) {
  const std::string base = fmt::format("{}.torn-{}", path.filename().string(), utc_stamp(clock));
  for (int n = 0; n < kMaxSideFileTries; ++n) {
    const fs::path side = path.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    int fd;
    do {
      fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return tl::unexpected(os_error("create", side, errno));
    platform::UniqueFd file(fd);
    int code = platform::write_whole(file.get(), bytes);
    if (code == 0 && ::fsync(file.get()) != 0) code = errno;
    if (::close(file.release()) != 0 && code == 0) code = errno;
    if (code != 0) {
      ::unlink(side.c_str());
      return tl::unexpected(os_error("write", side, code));
    }
    return side;
  }
  return tl::unexpected(os_error("create", path.parent_path() / base, EEXIST));
}

// A flock held on a descriptor this scope does not own, given up when the scope ends (before the
// in-process gate taken ahead of it).
class RecordsFlock {
 public:
  RecordsFlock() = default;
  RecordsFlock(const RecordsFlock&) = delete;
  RecordsFlock& operator=(const RecordsFlock&) = delete;
  ~RecordsFlock() { release(); }
  int take(int fd, int operation, const fs::path& path) {
    const int code = platform::lock_descriptor(fd, operation, path);
    if (code == 0) fd_ = fd;
    return code;
  }
  void release() {
    if (fd_ >= 0) ::flock(std::exchange(fd_, -1), LOCK_UN);
  }

 private:
  int fd_ = -1;
};

tl::expected<TailCheck, platform::FileError> judge_tail(int fd, const fs::path& path,
                                                        platform::Clock& clock) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return tl::unexpected(os_error("read", path, errno));
  if (!S_ISREG(info.st_mode) || info.st_size == 0) return TailCheck{};
  char last = 0;
  if (const int code = read_at(fd, &last, 1, info.st_size - 1); code != 0) {
    return tl::unexpected(os_error("read", path, code));
  }
  if (last == '\n') return TailCheck{};

  auto start = last_line_start(fd, info.st_size);
  if (!start) return tl::unexpected(os_error("read", path, start.error()));
  const auto tail_size = static_cast<std::size_t>(info.st_size - *start);
  std::string tail;
  bool readable = false;
  if (tail_size <= kMaxTailBytes) {
    tail.resize(tail_size);
    if (const int code = read_at(fd, tail.data(), tail.size(), *start); code != 0) {
      return tl::unexpected(os_error("read", path, code));
    }
    readable = platform::trim_start(tail).empty() ||
               conversation::records::parse_envelope(tail).has_value();
  }
  if (readable) return TailCheck{TailRepair::Terminated, std::nullopt};

  if (tail.size() != tail_size) {
    tail.resize(tail_size);
    if (const int code = read_at(fd, tail.data(), tail.size(), *start); code != 0) {
      return tl::unexpected(os_error("read", path, code));
    }
  }
  // The copy is safe on disk before the records file loses the fragment.
  auto side = write_side_file(path, tail, clock);
  if (!side) return tl::unexpected(std::move(side.error()));
  int code = 0;
  while (::ftruncate(fd, *start) != 0) {
    if (errno != EINTR) {
      code = errno;
      break;
    }
  }
  if (code != 0) return tl::unexpected(os_error("truncate", path, code));
  platform::notify_user(
      kRecordsAppendLog,
      fmt::format("moved the unreadable unterminated last line of {} (from byte "
                  "{}) to {}",
                  platform::display_path(path), *start, platform::display_path(*side)));
  return TailCheck{TailRepair::SetAside, std::move(*side)};
}

int open_records(const fs::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The reason of a write cut short when it can no longer be asked of the kernel.
int records_short_write_cause(off_t end) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(end) >= limit.rlim_cur) {
    return EFBIG;
  }
  return ENOSPC;
}

int pwrite_whole(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

}  // namespace

// Threads of this process that append to or repair the same file: a flock belongs to an open
// file description, so two descriptors of one process do exclude each other, but the gate keeps
// a repair of this process from even starting while one of its own appends is under way.
struct RecordsWriter::Gate {
  std::shared_mutex mutex;
};

namespace {

std::shared_ptr<RecordsWriter::Gate> records_gate(const struct stat& info) {
  static std::mutex registry_mutex;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<RecordsWriter::Gate>> registry;
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[{info.st_dev, info.st_ino}];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<RecordsWriter::Gate>();
    slot = gate;
  }
  return gate;
}

}  // namespace

tl::expected<TailCheck, platform::FileError> prepare_for_append(const fs::path& path,
                                                                platform::Clock& clock) {
  // Its own descriptor without O_APPEND: a truncation must not depend on the writer's.
  const int fd = open_records(path, O_RDWR);
  if (fd < 0 && errno == ENOENT) return TailCheck{};
  if (fd < 0) return tl::unexpected(os_error("open", path, errno));
  platform::UniqueFd file(fd);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return tl::unexpected(os_error("read", path, errno));
  if (!S_ISREG(info.st_mode) || info.st_size == 0) return TailCheck{};
  char last = 0;
  if (const int code = read_at(file.get(), &last, 1, info.st_size - 1); code != 0) {
    return tl::unexpected(os_error("read", path, code));
  }
  // A line feed at the end is never part of a line still being written: no lock needed.
  if (last == '\n') return TailCheck{};

  // What looks torn may be another run's line half-way through its write: the appenders hold a
  // shared lock while they write, so under the exclusive one the tail is what it will stay.
  const auto gate = records_gate(info);
  std::unique_lock gate_lock(gate->mutex);
  RecordsFlock flock;
  if (const int code = flock.take(file.get(), LOCK_EX, path); code != 0) {
    return tl::unexpected(os_error("lock", path, code));
  }
  return judge_tail(file.get(), path, clock);
}

tl::expected<void, platform::FileError> append_message(const fs::path& path,
                                                       const conversation::Message& message) {
  if (std::any_of(message.tool_calls.begin(), message.tool_calls.end(),
                  [](const auto& call) { return conversation::carries_credential(call.name); })) {
    conversation::Message shown = message;
    conversation::redact_tool_calls(shown);
    return conversation::records::append_message(path, shown);
  }
  return conversation::records::append_message(path, message);
}

RecordsWriter::RecordsWriter(fs::path path) : path_(std::move(path)) {}
RecordsWriter::RecordsWriter(RecordsWriter&&) noexcept = default;
RecordsWriter& RecordsWriter::operator=(RecordsWriter&&) noexcept = default;
RecordsWriter::~RecordsWriter() = default;

tl::expected<void, platform::FileError> RecordsWriter::open_if_needed() {
  if (file_) {
    struct stat info {};
    // A file removed meanwhile (its last link gone) would swallow every later line unseen.
    if (::fstat(file_.get(), &info) == 0 && info.st_nlink > 0) return {};
    file_.reset();
    gate_.reset();
  }
  const int fd = open_records(path_, O_RDWR | O_APPEND | O_CREAT);
  if (fd < 0) return tl::unexpected(os_error("open", path_, errno));
  platform::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return tl::unexpected(os_error("append to", path_, errno));
  // A FIFO takes the line and keeps nothing, and blocks once its buffer is full: only a file, or
  // a device such as /dev/null, is appended to.
  if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
    return tl::unexpected(platform::FileError{
        fmt::format("failed to append to {}: not a regular file", platform::display_path(path_)),
        EINVAL});
  }
  gate_ = records_gate(info);
  file_ = std::move(file);
  return {};
}

tl::expected<void, platform::FileError> RecordsWriter::append(
    const conversation::Message& message) {
  auto opened = open_if_needed();
  if (!opened) return opened;
  std::optional<conversation::Message> redacted;
  if (std::any_of(message.tool_calls.begin(), message.tool_calls.end(),
                  [](const auto& call) { return conversation::carries_credential(call.name); })) {
    redacted = message;
    conversation::redact_tool_calls(*redacted);
  }
  const conversation::Message& shown = redacted ? *redacted : message;

  off_t end = 0;
  std::size_t written = 0;
  std::string rest;
  bool leading_line_feed = false;
  int failure = 0;
  std::string_view failed_to = "append to";
  bool cut_short = false;
  {
    std::shared_lock gate_lock(gate_->mutex);
    RecordsFlock flock;
    // The lock is given up before the descriptor is closed, never on a number reused meanwhile.
    [&] {
      if (const int code = flock.take(file_.get(), LOCK_SH, path_); code != 0) {
        failure = code;
        failed_to = "lock";
        return;
      }
      // The last byte is looked at under the lock: another run's line ends before this starts.
      struct stat info {};
      if (::fstat(file_.get(), &info) != 0) {
        failure = errno;
        return;
      }
      std::optional<char> last_byte;
      if (S_ISREG(info.st_mode) && info.st_size > 0) {
        char byte = 0;
        if (const int code = read_at(file_.get(), &byte, 1, info.st_size - 1); code != 0) {
          failure = code;
          failed_to = "read";
          return;
        }
        last_byte = byte;
      }
      const std::string bytes = conversation::records::bytes_to_append(last_byte, shown);
      ssize_t n;
      do {
        n = ::write(file_.get(), bytes.data(), bytes.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        failure = errno;
        return;
      }
      if (static_cast<std::size_t>(n) == bytes.size()) return;
      if (!S_ISREG(info.st_mode)) {
        failure = ENOSPC;
        return;
      }
      cut_short = true;
      written = static_cast<std::size_t>(n);
      end = ::lseek(file_.get(), 0, SEEK_CUR);
      rest = bytes.substr(written);
      leading_line_feed = bytes.front() == '\n';
    }();
  }
  if (failure != 0) {
    file_.reset();
    return tl::unexpected(os_error(failed_to, path_, failure));
  }
  if (!cut_short) return {};
  const int code = repair_short_write(end, written, rest, leading_line_feed);
  if (code == 0) return {};
  file_.reset();
  gate_.reset();
  return tl::unexpected(os_error("append to", path_, code));
}

int RecordsWriter::repair_short_write(off_t end, std::size_t written, std::string_view rest,
                                      bool leading_line_feed) {
  if (end < static_cast<off_t>(written)) return ENOSPC;
  const off_t start = end - static_cast<off_t>(written);
  // A line feed that ended an earlier unterminated line stays: that line is whole.
  const off_t keep_to = start + (leading_line_feed && written > 0 ? 1 : 0);
  std::unique_lock gate_lock(gate_->mutex);
  platform::UniqueFd fix(open_records(path_, O_RDWR));
  if (!fix) return records_short_write_cause(end);
  struct stat mine {};
  struct stat info {};
  if (::fstat(file_.get(), &mine) != 0 || ::fstat(fix.get(), &info) != 0 ||
      mine.st_dev != info.st_dev || mine.st_ino != info.st_ino) {
    return records_short_write_cause(end);
  }
  RecordsFlock flock;
  if (flock.take(fix.get(), LOCK_EX, path_) != 0) return records_short_write_cause(end);
  if (::fstat(fix.get(), &info) != 0) return records_short_write_cause(end);
  if (info.st_size == end) {
    // Nothing follows the fragment: the rest once more, which either completes the line or
    // names the reason the first write gave none for.
    const int code = pwrite_whole(fix.get(), rest, end);
    if (code == 0) return 0;
    while (::ftruncate(fix.get(), keep_to) != 0 && errno == EINTR) {
    }
    return code;
  }
  if (info.st_size > end) {
    // Another run appended after the fragment, starting with a line feed since the fragment had
    // none: blanked, the fragment becomes an empty line that readers skip.
    (void)pwrite_whole(fix.get(), std::string(static_cast<std::size_t>(end - keep_to), ' '),
                       keep_to);
  }
  return records_short_write_cause(end);
}

}  // namespace quorvel::agent_core::records
