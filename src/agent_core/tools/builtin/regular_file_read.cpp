#include "agent_core/tools/builtin/regular_file_read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

tl::unexpected<RegularFileError> os_failure(int code) {
  return tl::unexpected(RegularFileError{std::system_category().message(code), std::nullopt});
}

}  // namespace

tl::expected<std::string, RegularFileError> read_capped_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
  int fd;
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  platform::UniqueFd file(fd);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_failure(errno);
  if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(RegularFileError{"not a regular file", std::nullopt});
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) return tl::unexpected(RegularFileError{{}, size});

  // Sized for the file as it is now plus one byte, so reading to the end needs no second buffer
  // and a file that grew shows at once; only a growing file makes the buffer grow.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) break;
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return tl::unexpected(RegularFileError{{}, filled});
  bytes.resize(filled);
  return bytes;
}

tl::expected<std::string, std::string> read_regular_text_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  auto text = read_capped_regular_file(path, max_bytes);
  if (!text) {
    if (text.error().size_over_cap) {
      return tl::unexpected(fmt::format("file is larger than {} bytes", max_bytes));
    }
    return tl::unexpected(std::move(text.error().reason));
  }
  if (!platform::is_valid_utf8(*text)) {
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

}  // namespace quorvel::agent_core
