#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quorvel::platform {
class CancelFlag;
}

// Reading JSON that someone else wrote (a peer's messages, a provider's bodies, a model's tool-call
// arguments) into nlohmann::json. The library's own depth-limiting route (a parse callback)
// searches the enclosing container at every end of an object or array, so a flat array of many
// small objects costs time quadratic in its length; this reader counts the depth itself while
// the plain tree builder does the rest, and so stays linear in the size of the text.
namespace quorvel::conversation {

// Values (objects, arrays, strings, numbers, literals) one text from outside may hold. A value
// costs far more as a tree than as text (an empty object is two bytes of text and some eighty of
// tree), so this, not the text's size, is what bounds the memory one text can take: a few
// megabytes of "[{},{},...]" would otherwise become gigabytes.
inline constexpr std::size_t kMaxStoredNodes = 1u << 20;

struct OutsideJsonError {
  enum class Kind : std::uint8_t {
    // Not one JSON value: `message` is the parser's text, as json::parse would throw it but
    // without its "[json.exception.parse_error.101] " prefix.
    Invalid,
    // Objects and arrays nest deeper than the caller allows; `message` is empty, the caller
    // words its own refusal.
    TooDeep,
    // The text holds more values than the caller allows; `message` is "holds more than {}
    // values" with that number, for callers that do not word their own.
    TooManyValues,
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
  // The value that would be one more than this ends the reading before the tree takes it.
  std::size_t max_values = kMaxStoredNodes;
  // Looked at now and then while reading: once set, reading ends with Stopped.
  const platform::CancelFlag* stop = nullptr;
  // An object or array reached through these object keys, in this order from the outermost
  // value (arrays on the way do not count), is not made into a tree: it is kept as its compact
  // JSON text, which kept_text() gives back. What it holds still counts towards the limits. For
  // values of which a reader wants only the text, at the cost of their text alone.
  std::span<const std::string_view> text_at;
};

// The subtype of the binary values that stand for values kept as text.
inline constexpr std::uint8_t kKeptTextSubtype = 0x74;

// The compact JSON text of a value kept as text (OutsideJsonLimits::text_at); none for any other
// value. Keys come in the order they were written, repeated ones included, and a number with a
// fraction or an exponent as it was written.
[[nodiscard]] std::optional<std::string_view> kept_text(const nlohmann::json& value);

// Exactly one JSON value, with only white space around it. The text must be UTF-8 (invalid bytes
// inside a string are a parse error, as for json::parse).
[[nodiscard]] tl::expected<nlohmann::json, OutsideJsonError> parse_outside_json(
    std::string_view text, const OutsideJsonLimits& limits = {});

}  // namespace quorvel::conversation
