#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

// Reading JSON that someone else wrote (a peer's messages, a provider's bodies, a model's tool-call
// arguments) into nlohmann::json. The library's own depth-limiting route (a parse callback)
// searches the enclosing container at every end of an object or array, so a flat array of many
// small objects costs time quadratic in its length; this reader counts the depth itself while
// the plain tree builder does the rest, and so stays linear in the size of the text.
namespace quorvel::conversation {

struct OutsideJsonError {
  enum class Kind : std::uint8_t {
    // Not one JSON value: `message` is the parser's text, as json::parse would throw it but
    // without its "[json.exception.parse_error.101] " prefix.
    Invalid,
    // Objects and arrays nest deeper than the caller allows; `message` is empty, the caller
    // words its own refusal.
    TooDeep,
    // The caller's stop flag was raised while the text was read.
    Stopped,
  };
  Kind kind = Kind::Invalid;
  std::string message;
};

struct OutsideJsonLimits {
  // Objects and arrays may nest this many levels (the outermost value is level 1); scalars
  // inside the deepest level are fine.
  std::size_t max_depth = 128;
  // Checked now and then while reading: once true, reading ends with Stopped.
  const std::atomic<bool>* stop = nullptr;
};

// Exactly one JSON value, with only white space around it. The text must be UTF-8 (invalid bytes
// inside a string are a parse error, as for json::parse).
[[nodiscard]] tl::expected<nlohmann::json, OutsideJsonError> parse_outside_json(
    std::string_view text, const OutsideJsonLimits& limits = {});

}  // namespace quorvel::conversation
