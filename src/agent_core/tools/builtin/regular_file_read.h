#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace quorvel::agent_core {

// Files the text tools read whole are held in memory; anything larger is refused.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{64} * 1024 * 1024;

// Reads a regular file whole as strict UTF-8 text. The error is the bare reason for the model
// ("Is a directory", "stream did not contain valid UTF-8", ...), without the path. Anything but a
// regular file is refused without reading it, so a FIFO or device named like a source file
// cannot hang the call.
[[nodiscard]] tl::expected<std::string, std::string> read_regular_text_file(
    const std::filesystem::path& path, std::size_t max_bytes = kMaxTextFileBytes);

}  // namespace quorvel::agent_core
