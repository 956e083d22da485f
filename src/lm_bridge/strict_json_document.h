#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "lm_bridge/json_error.h"

namespace quorvel::lm_bridge {

// One JSON document read into a tree that, unlike nlohmann::json, keeps every object member in
// source order (repeated keys included) and the byte offset where each value ends, so that record
// readers can report duplicate keys and positions. Containers nested deeper than
// kMaxStoredDepth are parsed but not stored (marked `too_deep`): no reader may descend that far.
struct JsonMember;

struct JsonNode {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Type type = Type::Null;
  bool too_deep = false;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  // A string's content, or a float's source text.
  std::string text;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
  // Offset just past the value.
  std::size_t end = 0;
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

inline constexpr std::size_t kMaxStoredDepth = 128;

// A tree node costs far more than its source bytes; this bounds the memory one document can
// take, whatever its size.
inline constexpr std::size_t kMaxStoredNodes = 1u << 20;

struct JsonDocument {
  JsonNode root;
  std::string_view source;

  // An error at byte offset `offset` of the source, with its line and column.
  JsonError error_at(std::string message, std::size_t offset) const;
};

// An error at byte offset `offset` of `source` (the column of the byte before that offset).
JsonError make_json_error(std::string_view source, std::string message, std::size_t offset);

// Reads `text` as one strict JSON value (RFC 8259) followed only by space, tab, LF or CR; other
// trailing bytes fail with "trailing characters".
[[nodiscard]] tl::expected<JsonDocument, JsonError> read_json_document(std::string_view text);

}  // namespace quorvel::lm_bridge
