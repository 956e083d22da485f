#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Appends the standard Base64 text of `bytes` (RFC 4648 section 4: "+" and "/", padded with
// "=", no line breaks) to `out`. Written in place: a data URL of a large image is encoded once,
// straight into the text that carries it.
void append_base64(std::string& out, std::string_view bytes);

// The standard Base64 text of `bytes`.
[[nodiscard]] std::string base64(std::string_view bytes);

// The URL-safe form (RFC 4648 section 5: "-" and "_") without padding.
[[nodiscard]] std::string base64url(std::span<const std::byte> bytes);

}  // namespace quorvel::platform
