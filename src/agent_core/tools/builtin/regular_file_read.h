#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace quorvel::agent_core {

// Files the text tools read whole are held in memory; anything larger is refused.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{64} * 1024 * 1024;

// Why a capped read gave no bytes.
struct RegularFileError {
  // The bare reason ("Is a directory", "not a regular file", ...), without the path; empty when
  // the file is over the cap.
  std::string reason;
  // Set when the file is over the cap: the size it had when opened, or one past the cap when it
  // grew while it was read.
  std::optional<std::uint64_t> size_over_cap;
};

// Reads a regular file whole, at most `max_bytes` of it. Anything but a regular file is refused
// without reading it, so a FIFO or device named like a wanted file cannot hang the call; a file
// over the cap is refused from its size, and one that grows past the cap while it is read is read
// no further than one byte past it.
[[nodiscard]] tl::expected<std::string, RegularFileError> read_capped_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// Reads a regular file whole as strict UTF-8 text. The error is the bare reason for the model
// ("Is a directory", "stream did not contain valid UTF-8", ...), without the path.
[[nodiscard]] tl::expected<std::string, std::string> read_regular_text_file(
    const std::filesystem::path& path, std::size_t max_bytes = kMaxTextFileBytes);

}  // namespace quorvel::agent_core
