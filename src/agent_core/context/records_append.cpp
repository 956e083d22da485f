#include "agent_core/context/records_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "conversation/credential_arguments.h"
#include "conversation/records_file.h"
#include "conversation/records_line.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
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

}  // namespace

tl::expected<TailCheck, platform::FileError> prepare_for_append(const fs::path& path,
                                                                platform::Clock& clock) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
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
  if (last == '\n') return TailCheck{};

  auto start = last_line_start(file.get(), info.st_size);
  if (!start) return tl::unexpected(os_error("read", path, start.error()));
  const auto tail_size = static_cast<std::size_t>(info.st_size - *start);
  std::string tail;
  bool readable = false;
  if (tail_size <= kMaxTailBytes) {
    tail.resize(tail_size);
    if (const int code = read_at(file.get(), tail.data(), tail.size(), *start); code != 0) {
      return tl::unexpected(os_error("read", path, code));
    }
    readable = platform::trim_start(tail).empty() ||
               conversation::records::parse_envelope(tail).has_value();
  }
  if (readable) return TailCheck{TailRepair::Terminated, std::nullopt};

  if (tail.size() != tail_size) {
    tail.resize(tail_size);
    if (const int code = read_at(file.get(), tail.data(), tail.size(), *start); code != 0) {
      return tl::unexpected(os_error("read", path, code));
    }
  }
  // The copy is safe on disk before the records file loses the fragment.
  auto side = write_side_file(path, tail, clock);
  if (!side) return tl::unexpected(std::move(side.error()));
  int code = 0;
  while (::ftruncate(file.get(), *start) != 0) {
    if (errno != EINTR) {
      code = errno;
      break;
    }
  }
  if (code != 0) return tl::unexpected(os_error("truncate", path, code));
  platform::log_warn(kRecordsAppendLog,
                     "moved the unreadable unterminated last line of {} (from byte {}) to {}",
                     platform::display_path(path), *start, platform::display_path(*side));
  return TailCheck{TailRepair::SetAside, std::move(*side)};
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

}  // namespace quorvel::agent_core::records
