#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "conversation/read_error.h"

// The strict reading of the program's own JSON records. A text is first cut into tokens (with the
// byte offset where each ends), then record readers walk the tokens. Errors name the key, the
// value or the position, and the first one wins; nothing partial is ever returned.
namespace quorvel::conversation::strict_json {

// Values that are read may nest this deep (the outermost value is level 1).
inline constexpr std::size_t kMaxDepth = 127;

enum class TokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,
  String,
  Integer,   // negative integer
  Unsigned,  // non-negative integer
  Float,
  Bool,
  Null,
};

struct Token {
  TokenKind kind = TokenKind::Null;
  bool boolean = false;
  std::size_t end = 0;    // offset just after the token's last byte
  std::size_t match = 0;  // Begin tokens: index of the matching End token
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;  // Key and String: the unescaped text; Float: the number as written
};

struct Document {
  std::string_view text;
  // Containers deeper than level 128 keep only their Begin and End tokens at level 128: whatever
  // lies below is either skipped or already an error when it is read.
  std::vector<Token> tokens;
};

struct TokenizeOptions {
  // Reject nesting of 128 levels anywhere, skipped members included.
  bool limit_all_depth = false;
};

// One JSON value with only white space (space, tab, LF, CR) around it.
[[nodiscard]] tl::expected<Document, ReadError> tokenize(std::string_view text,
                                                         TokenizeOptions options = {});

// Turns a byte offset into the line and column of a ReadError.
ReadError error_at(std::string_view text, std::size_t offset, std::string description);

// Walks the tokens of a Document. Every read_* call either succeeds or records the first error
// and returns an empty result; callers stop at the first failure.
class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  const Token& at(std::size_t i) const { return doc_.tokens[i]; }
  // The index after the value that starts at `i`.
  std::size_t next(std::size_t i) const;

  bool failed() const { return error_.has_value(); }
  // Records an error at `offset` unless one is recorded already; returns false.
  bool fail(std::size_t offset, std::string description);
  ReadError error() const;

  // Describes what a token holds, for "invalid type: {found}, expected {expected}".
  static std::string describe(const Token& token);
  bool fail_type(std::size_t i, std::string_view expected);
  bool fail_missing(std::size_t object_index, std::string_view key);
  bool fail_duplicate(std::size_t key_index);

  // The container at `i` sits at `depth`; fails when that is too deep to read.
  bool check_depth(std::size_t i, std::size_t depth);

  // Calls `on_member(key_index, value_index)` for each member of the object at `i`, which must
  // be an object of `expected`; stops when it returns false.
  template <class F>
  bool members(std::size_t i, std::size_t depth, std::string_view expected, F&& on_member) {
    if (at(i).kind != TokenKind::BeginObject) return fail_type(i, expected);
    if (!check_depth(i, depth)) return false;
    for (std::size_t k = i + 1; at(k).kind != TokenKind::EndObject; k = next(k + 1)) {
      if (!on_member(k, k + 1)) return false;
    }
    return true;
  }

  // Calls `on_element(index)` for each element of the array at `i`.
  template <class F>
  bool elements(std::size_t i, std::size_t depth, F&& on_element) {
    if (at(i).kind != TokenKind::BeginArray) return fail_type(i, "a sequence");
    if (!check_depth(i, depth)) return false;
    for (std::size_t k = i + 1; at(k).kind != TokenKind::EndArray; k = next(k)) {
      if (!on_element(k)) return false;
    }
    return true;
  }

  std::optional<std::string> read_string(std::size_t i);
  // null counts as absent.
  std::optional<std::optional<std::string>> read_optional_string(std::size_t i);
  // A JSON integer from 0 to `max`.
  std::optional<std::uint64_t> read_unsigned(std::size_t i, std::uint64_t max,
                                             std::string_view expected);
  // A JSON integer of either sign.
  std::optional<std::int64_t> read_signed(std::size_t i, std::string_view expected);
  // Any JSON value; objects keep the later of a repeated key.
  std::optional<nlohmann::json> read_value(std::size_t i, std::size_t depth);
  // An object whose values are all strings; the later of a repeated key wins.
  std::optional<std::map<std::string, std::string>> read_string_map(std::size_t i,
                                                                    std::size_t depth);
  // An enumeration: a string holding one of `names`, or an object with exactly one member whose
  // key is one of `names` and whose value is null. Gives the index into `names`.
  std::optional<std::size_t> read_enum(std::size_t i, std::size_t depth,
                                       std::initializer_list<std::string_view> names);

 private:
  const Document& doc_;
  std::optional<std::pair<std::size_t, std::string>> error_;
};

// Tracks which of a record's own keys were seen, to reject a key given twice.
template <std::size_t N>
class SeenKeys {
 public:
  explicit SeenKeys(const std::array<std::string_view, N>& keys) : keys_(keys) {}

  // The index of `key` among the record's keys, or N for a key to skip. A repeated own key
  // records the error and gives N + 1.
  std::size_t claim(Reader& reader, std::size_t key_index) {
    const std::string& key = reader.at(key_index).text;
    for (std::size_t n = 0; n < N; ++n) {
      if (keys_[n] != key) continue;
      if (seen_[n]) {
        reader.fail_duplicate(key_index);
        return N + 1;
      }
      seen_[n] = true;
      return n;
    }
    return N;
  }
  bool seen(std::size_t n) const { return seen_[n]; }

 private:
  std::array<std::string_view, N> keys_;
  std::array<bool, N> seen_{};
};

// "unknown variant `{value}`, expected ..." listing `names` in order.
std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> names);

}  // namespace quorvel::conversation::strict_json
