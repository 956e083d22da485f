#include "conversation/records_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conversation/records_line.h"
#include "platform/log.h"
#include "platform/unicode_text.h"

namespace quorvel::conversation::records {
namespace {

constexpr std::string_view kRecordsFileLog = "conversation::records";

platform::FileError os_error(std::string_view what, const std::filesystem::path& path, int code) {
  return platform::FileError{
      fmt::format("failed to {} {}: {}", what, platform::display_path(path), std::strerror(code)),
      code};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Only white space: decided by the first byte that is not ASCII white space, which for a
// records line is its opening brace.
bool is_blank(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return true;
  if (static_cast<unsigned char>(line[first]) < 0x80) return false;
  return platform::trim_white_space(line.substr(first)).empty();
}

}  // namespace

tl::expected<RecordsRead, RecordError> read_records_text(std::string_view text) {
  RecordsRead result;
  result.missing_final_line_feed = !text.empty() && text.back() != '\n';
  std::size_t start = 0;
  std::size_t line_number = 0;
  while (start < text.size()) {
    ++line_number;
    const std::size_t lf = text.find('\n', start);
    const bool terminated = lf != std::string_view::npos;
    std::string_view line = text.substr(start, terminated ? lf - start : std::string_view::npos);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t line_start = start;
    start = terminated ? lf + 1 : text.size();
    if (is_blank(line)) continue;
    auto message = parse_envelope(line);
    if (message) {
      result.messages.push_back(std::move(*message));
      continue;
    }
    if (!terminated) {
      result.dropped_torn_line = message.error().display();
      result.torn_tail_offset = line_start;
      break;
    }
    // The reader's position is within the line; the line is what a user looks for in the file.
    return tl::unexpected(
        RecordError{fmt::format("line {}: {}", line_number, message.error().text)});
  }
  return result;
}

tl::expected<RecordsRead, RecordError> read_records_file(const std::filesystem::path& path,
                                                         std::size_t max_bytes) {
  // A FIFO would block the reader and a device could feed it without end: neither holds records.
  auto text = platform::read_regular_file(path, max_bytes);
  if (!text) return tl::unexpected(RecordError{text.error().message});
  if (!*text) return RecordsRead{};
  auto result = read_records_text(**text);
  if (!result) {
    return tl::unexpected(
        RecordError{fmt::format("{} {}", platform::display_path(path), result.error().text)});
  }
  if (result->dropped_torn_line) {
    platform::log_warn(
        kRecordsFileLog, "left out the unterminated last line of {} (from byte {}): {}",
        platform::display_path(path), result->torn_tail_offset, *result->dropped_torn_line);
  } else if (result->missing_final_line_feed) {
    platform::log_warn(kRecordsFileLog,
                       "the last line of {} has no line feed; the next append adds it",
                       platform::display_path(path));
  }
  return result;
}

std::string bytes_to_append(std::optional<char> last_byte, const Message& message) {
  // Written where it is encoded: a long message's line is in memory once.
  std::string bytes;
  if (last_byte && *last_byte != '\n') bytes += '\n';
  append_message_line(message, bytes);
  bytes += '\n';
  return bytes;
}

tl::expected<void, platform::FileError> append_message(const std::filesystem::path& path,
                                                       const Message& message) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(os_error("open", path, errno));
  Descriptor file(fd);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return tl::unexpected(os_error("append to", path, errno));
  // A FIFO takes the line and keeps nothing, and blocks once its buffer is full: only a file, or
  // a device such as /dev/null, is appended to.
  if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
    return tl::unexpected(platform::FileError{
        fmt::format("failed to append to {}: not a regular file", platform::display_path(path)),
        EINVAL});
  }
  std::optional<char> last_byte;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    char byte = 0;
    ssize_t got;
    do {
      got = ::pread(file.get(), &byte, 1, info.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return tl::unexpected(os_error("read", path, errno));
    if (got == 1) last_byte = byte;
  }

  const std::string bytes = bytes_to_append(last_byte, message);
  ssize_t written;
  do {
    written = ::write(file.get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return tl::unexpected(os_error("append to", path, errno));
  if (static_cast<std::size_t>(written) != bytes.size()) {
    const int code = write_rest(file.get(), std::string_view(bytes).substr(written));
    if (code != 0) return tl::unexpected(os_error("append to", path, code));
  }
  return {};
}

int write_rest(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // No progress and no reason: the disk is taken to be full.
    if (n == 0) return ENOSPC;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace quorvel::conversation::records
