#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::lm_bridge {

// How much of an error reply's body is read: enough for any provider's error object, little
// enough that a page of megabytes costs nothing.
inline constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;
// How much of an error text from a peer reaches a message.
inline constexpr std::size_t kShownErrorBytes = 4u << 10;

// `text` as an error message shows it: whole up to kShownErrorBytes; else its first
// kShownErrorBytes, cut before a character, and "… ({total_bytes} bytes)", or "… (more than
// 65536 bytes)" when `cut` (the read stopped at kMaxErrorBodyBytes).
[[nodiscard]] std::string shown_error_text(std::string_view text, std::size_t total_bytes,
                                           bool cut);

}  // namespace quorvel::lm_bridge
