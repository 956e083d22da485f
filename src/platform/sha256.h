#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel::platform {

using Sha256Digest = std::array<std::byte, 32>;

// The SHA-256 digest of `data`, computed by the system's crypto library, which is opened on the
// first call: linked in, its tables were relocated by every run, also by those that never hash.
// Absent when the library cannot be loaded (the reason is logged once).
[[nodiscard]] std::optional<Sha256Digest> sha256(std::string_view data);

}  // namespace quorvel::platform
