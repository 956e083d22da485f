/*
 * Implements the Reader's typed accessors over a tokenized document. Each token records its kind
 * and end offset; an opening bracket also records the index of its matching close (match), so a
 * whole value is skipped in one step. Each reader returns nullopt or false on failure after
 * calling fail(). fail() keeps only the first error, as a byte offset and a description. error()
 * turns that offset into a line and column through error_at.
 */
#include "conversation/strict_json.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace quorvel::conversation::strict_json {
namespace {

// Names used in type errors for tokens describe() has no specific text for: objects read as "map",
// arrays as "sequence", anything else as "value".
std::string_view kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::BeginObject:
      return "map";
    case TokenKind::BeginArray:
      return "sequence";
    default:
      return "value";
  }
}

}  // namespace

// The index of the token after the value at i. For an object or array this is one past its
// matching close, otherwise i + 1. For example, an array opening at index 4 with match 7 gives 8.
std::size_t Reader::next(std::size_t i) const {
  const Token& token = at(i);
  if (token.kind == TokenKind::BeginObject || token.kind == TokenKind::BeginArray) {
    return token.match + 1;
  }
  return i + 1;
}

// Only the first failure is kept; later calls leave it unchanged. It always returns false, so
// callers can write return fail(...).
bool Reader::fail(std::size_t offset, std::string description) {
  if (!error_) error_ = std::make_pair(offset, std::move(description));
  return false;
}

ReadError Reader::error() const {
  // With no failure recorded, the error is reported at offset 0 as "unknown error".
  if (!error_) return error_at(doc_.text, 0, "unknown error");
  return error_at(doc_.text, error_->first, error_->second);
}

// With point_past_value, the offset is the end of the value's last token, which is the closing
// bracket for a container. Otherwise it is the end of the value's first token.
std::size_t Reader::value_end(std::size_t i) const {
  return style_.point_past_value ? at(next(i) - 1).end : at(i).end;
}

// Integers show their parsed value and floats show their source text. Strings and keys are cut by
// cut_utf8 to style_.quoted_string_bytes bytes, with "..." added when the text was cut.
std::string Reader::describe(const Token& token) const {
  switch (token.kind) {
    case TokenKind::Null:
      return "null";
    case TokenKind::Bool:
      return fmt::format("boolean `{}`", token.boolean);
    case TokenKind::Integer:
      return fmt::format("integer `{}`", token.integer);
    case TokenKind::Unsigned:
      return fmt::format("integer `{}`", token.unsigned_integer);
    case TokenKind::Float:
      return fmt::format("floating point `{}`", doc_.text_of(token));
    case TokenKind::String:
    case TokenKind::Key: {
      const std::string_view text = doc_.text_of(token);
      const std::string_view shown = platform::cut_utf8(text, style_.quoted_string_bytes);
      return fmt::format("string \"{}\"{}", shown, shown.size() < text.size() ? "..." : "");
    }
    default:
      return std::string(kind_name(token.kind));
  }
}

// For example, reading 5 where a string is needed fails as "invalid type: integer `5`, expected a
// string".
bool Reader::fail_type(std::size_t i, std::string_view expected) {
  return fail(value_end(i),
              fmt::format("invalid type: {}, expected {}", describe(at(i)), expected));
}

// The error points at the end of the object's closing brace, which is the token at its match
// index.
bool Reader::fail_missing(std::size_t object_index, std::string_view key) {
  return fail(at(at(object_index).match).end, fmt::format("missing field `{}`", key));
}

bool Reader::fail_duplicate(std::size_t key_index) {
  // key_index + 1 is the key's value token. With point_past_value the error points past that
  // value; otherwise it points at the end of the key.
  const std::size_t offset = style_.point_past_value ? value_end(key_index + 1) : at(key_index).end;
  return fail(offset, fmt::format("duplicate field `{}`", text(key_index)));
}

bool Reader::check_depth(std::size_t i, std::size_t depth) {
  // depth is the caller's nesting level; any level beyond kMaxDepth fails at the value's end.
  if (depth > kMaxDepth) return fail(value_end(i), "recursion limit exceeded");
  return true;
}

std::optional<std::string> Reader::read_string(std::size_t i) {
  if (at(i).kind != TokenKind::String) {
    fail_type(i, "a string");
    return std::nullopt;
  }
  return std::string(text(i));
}

// An empty outer optional means failure; an empty inner one means null was read.
std::optional<std::optional<std::string>> Reader::read_optional_string(std::size_t i) {
  if (at(i).kind == TokenKind::Null) return std::optional<std::string>();
  auto text = read_string(i);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

// Accepts both integer token kinds: Unsigned tokens, and Integer tokens that are non-negative, up
// to max. A negative value, or one above max, fails as invalid value; for example, -1 read as u32
// gives "invalid value: integer `-1`, expected u32". Other token kinds fail as invalid type.
std::optional<std::uint64_t> Reader::read_unsigned(std::size_t i, std::uint64_t max,
                                                   std::string_view expected) {
  const Token& token = at(i);
  if (token.kind == TokenKind::Unsigned) {
    if (token.unsigned_integer <= max) return token.unsigned_integer;
    fail(token.end,
         fmt::format("invalid value: integer `{}`, expected {}", token.unsigned_integer, expected));
    return std::nullopt;
  }
  if (token.kind == TokenKind::Integer) {
    // The sign is tested before the cast: otherwise -1 would become 2^64-1 and pass whenever max
    // is UINT64_MAX.
    if (token.integer >= 0 && static_cast<std::uint64_t>(token.integer) <= max) {
      return static_cast<std::uint64_t>(token.integer);
    }
    fail(token.end,
         fmt::format("invalid value: integer `{}`, expected {}", token.integer, expected));
    return std::nullopt;
  }
  fail_type(i, expected);
  return std::nullopt;
}

std::optional<std::optional<std::uint64_t>> Reader::read_optional_unsigned(
    std::size_t i, std::uint64_t max, std::string_view expected) {
  if (at(i).kind == TokenKind::Null) return std::optional<std::uint64_t>();
  auto value = read_unsigned(i, max, expected);
  if (!value) return std::nullopt;
  return std::optional<std::uint64_t>(*value);
}

// Integer tokens pass as they are. An Unsigned token above INT64_MAX, such as 9223372036854775808,
// fails as invalid value, and floats and other kinds fail as invalid type.
std::optional<std::int64_t> Reader::read_signed(std::size_t i, std::string_view expected) {
  const Token& token = at(i);
  if (token.kind == TokenKind::Integer) return token.integer;
  if (token.kind == TokenKind::Unsigned) {
    if (token.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(token.unsigned_integer);
    }
    fail(token.end,
         fmt::format("invalid value: integer `{}`, expected {}", token.unsigned_integer, expected));
    return std::nullopt;
  }
  fail_type(i, expected);
  return std::nullopt;
}

// Builds an nlohmann::json tree recursively, passing depth + 1 for each nested element or member.
// The first failure anywhere makes the whole value nullopt.
std::optional<nlohmann::json> Reader::read_value(std::size_t i, std::size_t depth) {
  const Token& token = at(i);
  switch (token.kind) {
    case TokenKind::Null:
      return nlohmann::json(nullptr);
    case TokenKind::Bool:
      return nlohmann::json(token.boolean);
    case TokenKind::Integer:
      return nlohmann::json(token.integer);
    case TokenKind::Unsigned:
      return nlohmann::json(token.unsigned_integer);
    case TokenKind::Float:
      return nlohmann::json(token.number);
    case TokenKind::String:
      return nlohmann::json(std::string(text(i)));
    case TokenKind::BeginArray: {
      nlohmann::json array = nlohmann::json::array();
      const bool ok = elements(i, depth, [&](std::size_t e) {
        auto element = read_value(e, depth + 1);
        if (!element) return false;
        array.push_back(std::move(*element));
        return true;
      });
      if (!ok) return std::nullopt;
      return array;
    }
    case TokenKind::BeginObject: {
      nlohmann::json object = nlohmann::json::object();
      const bool ok = members(i, depth, "a map", [&](std::size_t k, std::size_t v) {
        auto member = read_value(v, depth + 1);
        if (!member) return false;
        // A repeated key keeps its last value, because operator[] overwrites the earlier one.
        object[std::string(text(k))] = std::move(*member);
        return true;
      });
      if (!ok) return std::nullopt;
      return object;
    }
    default:
      // Any other token kind, such as a closing bracket, cannot start a value.
      fail(token.end, "expected value");
      return std::nullopt;
  }
}

// Every value must be a string. A repeated key keeps its last value.
std::optional<std::map<std::string, std::string>> Reader::read_string_map(std::size_t i,
                                                                          std::size_t depth) {
  std::map<std::string, std::string> map;
  const bool ok = members(i, depth, "a map", [&](std::size_t k, std::size_t v) {
    auto value = read_string(v);
    if (!value) return false;
    map[std::string(text(k))] = std::move(*value);
    return true;
  });
  if (!ok) return std::nullopt;
  return map;
}

// The wording depends on the count of names: one is shown as `A`, two as `A` or `B`, and more as
// one of `A`, `B`, `C`. For example, value X with names {Message} gives "unknown variant `X`,
// expected `Message`".
std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> names) {
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", *names.begin());
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  } else {
    expected = "one of ";
    bool first = true;
    for (auto name : names) {
      if (!first) expected += ", ";
      first = false;
      expected += fmt::format("`{}`", name);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", value, expected);
}

// Accepts a unit variant either as a bare string or as a single-member object whose value is null,
// e.g. {"Message":null}. Returns the name's position in names.
std::optional<std::size_t> Reader::read_enum(std::size_t i, std::size_t depth,
                                             std::initializer_list<std::string_view> names) {
  auto lookup = [&](std::size_t name_index) -> std::optional<std::size_t> {
    const std::string_view name = text(name_index);
    std::size_t n = 0;
    for (auto candidate : names) {
      if (candidate == name) return n;
      ++n;
    }
    fail(at(name_index).end, unknown_variant(name, names));
    return std::nullopt;
  };
  const Token& token = at(i);
  if (token.kind == TokenKind::String) return lookup(i);
  if (token.kind != TokenKind::BeginObject) {
    fail_type(i, "a variant name");
    return std::nullopt;
  }
  // Only the object form nests, so only that form is depth-checked.
  if (!check_depth(i, depth)) return std::nullopt;
  // Token i + 1 is the first key and i + 2 is its value.
  if (at(i + 1).kind == TokenKind::EndObject) {
    fail(at(i + 1).end, "invalid type: empty map, expected a map with a single variant name");
    return std::nullopt;
  }
  auto found = lookup(i + 1);
  if (!found) return std::nullopt;
  if (at(i + 2).kind != TokenKind::Null) {
    fail_type(i + 2, "unit variant");
    return std::nullopt;
  }
  // Because the value at i + 2 is null, after is i + 3. Any token there other than the closing
  // brace means a second member.
  const std::size_t after = next(i + 2);
  if (at(after).kind != TokenKind::EndObject) {
    fail(at(after).end, "invalid length: expected a map with a single variant name");
    return std::nullopt;
  }
  return found;
}

}  // namespace quorvel::conversation::strict_json
