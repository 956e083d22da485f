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

// The strict reading of JSON whose every key and position matters: the program's own records and
// the replies of a provider. A text is first cut into tokens (with the byte offset where each
// ends), then record readers walk the tokens. Errors name the key, the value or the position, and
// the first one wins; nothing partial is ever returned. Each kind of reader keeps its own words
// for what went wrong: tokenize() words them as the stored records always have, callers with
// other words cut() and word the CutFault themselves.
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
  Integer,   // negative integer ("-0" is Unsigned)
  Unsigned,  // non-negative integer
  Float,
  Bool,
  Null,
};

// Where a string's text lies: in the source when it holds no escape, else in the Document's own
// buffer of unescaped texts.
struct TextSpan {
  std::uint32_t offset;
  std::uint32_t size;
};

// One value or bracket, kept small: a document of empty arrays holds one per source byte or two.
// Offsets are 32-bit, which every text read this way stays under (see cut()).
struct Token {
  TokenKind kind = TokenKind::Null;
  bool boolean = false;
  // Key and String: `span` lies in Document::unescaped rather than in the source.
  bool unescaped = false;
  std::uint32_t end = 0;  // offset just after the token's last byte
  // The one of these that the kind names.
  union {
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer;
    double number;
    std::uint32_t match;  // Begin tokens: index of the matching End token
    TextSpan span;        // Key and String
  };
};
static_assert(sizeof(Token) == 16);

// The tokens of a text, in blocks that stay where they are once full: a long text grows the list
// without moving what it already holds.
class TokenList {
 public:
  const Token& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  Token& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  Token& back() { return blocks_.back().back(); }
  const Token& back() const { return blocks_.back().back(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // A new token at the end.
  Token& add() {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      // The first block grows as needed, for the many short texts; later ones are whole blocks.
      if (blocks_.size() > 1) blocks_.back().reserve(kBlock);
    }
    ++size_;
    return blocks_.back().emplace_back();
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<Token>> blocks_;
  std::size_t size_ = 0;
};

struct Document {
  std::string_view text;
  // Containers deeper than the kept depth (level 128 for tokenize()) keep only their Begin and
  // End tokens at that level: whatever lies below is either skipped or already an error when it
  // is read.
  TokenList tokens;
  // The texts of the strings that hold an escape, unescaped, one after another.
  std::string unescaped;

  // Key and String: the unescaped text; Float: the number as written; empty for the others.
  std::string_view text_of(const Token& token) const;
};

struct TokenizeOptions {
  // Reject nesting of 128 levels anywhere, skipped members included.
  bool limit_all_depth = false;
  // Values (keys and container ends aside) beyond this many fail the text as "more than {}
  // values": a token costs far more than its source bytes.
  std::size_t max_values = SIZE_MAX;
};

// One JSON value with only white space (space, tab, LF, CR) around it, in the stored records'
// words: no byte order mark, and errors as ReadError texts.
[[nodiscard]] tl::expected<Document, ReadError> tokenize(std::string_view text,
                                                         TokenizeOptions options = {});

struct CutOptions {
  // Containers may open at most this deep anywhere, skipped members included.
  std::size_t max_depth = SIZE_MAX;
  // Tokens of values up to this level are kept (see Document).
  std::size_t kept_depth = kMaxDepth + 1;
  // Kept values (keys and container ends aside) beyond this many fail the text: a token costs
  // far more than its source bytes.
  std::size_t max_values = SIZE_MAX;
  // Where a number ends: normally at its last digit. With this set, a byte just after it that
  // could belong to a number (-, +, ., e or E) counts as its own, as the reply reader has always
  // counted it: after a top-level number such a byte is then no trailing character.
  bool number_takes_number_bytes = false;
};

// Why cutting stopped, before any reader words it.
struct CutFault {
  enum class Kind : std::uint8_t { Syntax, TooDeep, TooManyValues, Trailing };
  Kind kind = Kind::Syntax;
  // How far the lexer had read (Trailing: just past the first byte after the value).
  std::size_t offset = 0;
  // Syntax: the JSON library's own count of bytes read and its message.
  std::size_t position = 0;
  std::string what;
  // Syntax: the innermost container still open among the kept ones.
  std::optional<TokenKind> open;
};

// One JSON value with only white space around it; a leading byte order mark is skipped. Every
// caller caps its texts far below 4 GiB (records files at 1 GiB, replies at 64 MiB); a longer text
// fails as TooManyValues, since token offsets could not reach its end.
[[nodiscard]] tl::expected<Document, CutFault> cut(std::string_view text,
                                                   const CutOptions& options);

struct Place {
  std::size_t line = 1;
  // The bytes of that line up to and including the one at `offset - 1`.
  std::size_t column = 0;
};

// The line and column of a byte offset into `text`.
Place place_of(std::string_view text, std::size_t offset);

// Turns a byte offset into the line and column of a ReadError.
ReadError error_at(std::string_view text, std::size_t offset, std::string description);

// How a Reader words and places its errors.
struct ReaderStyle {
  // Errors about a value point just past all of it (a container's closing bracket; for a key
  // given twice, past that member's value) instead of just past the token reading stopped at.
  bool point_past_value = false;
  // Strings quoted in an error are cut to this many bytes of whole characters, "..." marking
  // the cut.
  std::size_t quoted_string_bytes = 80;
};

// Walks the tokens of a Document. Every read_* call either succeeds or records the first error
// and returns an empty result; callers stop at the first failure.
class Reader {
 public:
  explicit Reader(const Document& doc, ReaderStyle style = {}) : doc_(doc), style_(style) {}

  const Token& at(std::size_t i) const { return doc_.tokens[i]; }
  // The text of the token at `i` (see Document::text_of).
  std::string_view text(std::size_t i) const { return doc_.text_of(at(i)); }
  // The index after the value that starts at `i`.
  std::size_t next(std::size_t i) const;

  bool failed() const { return error_.has_value(); }
  // Records an error at `offset` unless one is recorded already; returns false.
  bool fail(std::size_t offset, std::string description);
  ReadError error() const;

  // Describes what a token holds, for "invalid type: {found}, expected {expected}".
  std::string describe(const Token& token) const;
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
  // An integer from 0 to `max`, or null for none.
  std::optional<std::optional<std::uint64_t>> read_optional_unsigned(std::size_t i,
                                                                     std::uint64_t max,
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
  // Where an error about the value at `i` points.
  std::size_t value_end(std::size_t i) const;

  const Document& doc_;
  ReaderStyle style_;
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
    const std::string_view key = reader.text(key_index);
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
