#include "agent_core/tools/builtin/regular_file_read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

std::string os_reason(int code) {
  return std::system_category().message(code);
}

}  // namespace

tl::expected<std::string, std::string> read_regular_text_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  int fd;
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(os_reason(errno));
  platform::UniqueFd file(fd);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return tl::unexpected(os_reason(errno));
  if (S_ISDIR(info.st_mode)) return tl::unexpected(os_reason(EISDIR));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(std::string("not a regular file"));
  auto too_large = [&] {
    return tl::unexpected(fmt::format("file is larger than {} bytes", max_bytes));
  };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();

  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  // The file may grow while it is read: read to its end, but never more than one byte past the cap.
  char buffer[65536];
  for (;;) {
    const std::size_t left = max_bytes - text.size();
    const std::size_t want = left >= sizeof buffer ? sizeof buffer : left + 1;
    const ssize_t n = ::read(file.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_reason(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return too_large();
  }
  if (!platform::is_valid_utf8(text)) {
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace quorvel::agent_core
