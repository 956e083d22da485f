#include "conversation/strict_json.h"

#include <fmt/format.h>

#include <iterator>

#include "platform/utf8.h"

namespace quorvel::conversation::strict_json {
namespace {

// Reports how far nlohmann's lexer has read, so that each SAX event knows where its token ends.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* base, const char* p, std::size_t* furthest)
      : base_(base), p_(p), furthest_(furthest) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    const auto read = static_cast<std::size_t>(p_ - base_);
    if (read > *furthest_) *furthest_ = read;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* furthest_ = nullptr;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_number_byte(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class TokenSink {
 public:
  TokenSink(std::string_view text, const std::size_t* read, const CutOptions& options,
            TokenList& tokens)
      : text_(text), read_(read), options_(options), tokens_(tokens) {}

  bool null() {
    if (!keep(TokenKind::Null) && !fault_ && options_.null_past_kept_depth_stops) return false;
    return !fault_;
  }
  bool boolean(bool value) {
    if (keep(TokenKind::Bool)) tokens_.back().boolean = value;
    return !fault_;
  }
  bool number_integer(std::int64_t value) {
    // "-0" is no negative number: it joins the unsigned kind as 0 does.
    if (value >= 0) return number_unsigned(static_cast<std::uint64_t>(value));
    if (number(TokenKind::Integer)) tokens_.back().integer = value;
    return !fault_;
  }
  bool number_unsigned(std::uint64_t value) {
    if (number(TokenKind::Unsigned)) tokens_.back().unsigned_integer = value;
    return !fault_;
  }
  bool number_float(double value, const std::string& raw) {
    if (number(TokenKind::Float)) {
      tokens_.back().number = value;
      tokens_.back().text = raw;
    }
    return !fault_;
  }
  bool string(std::string& value) {
    if (keep(TokenKind::String)) tokens_.back().text = std::move(value);
    return !fault_;
  }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool key(std::string& value) {
    if (keep(TokenKind::Key)) tokens_.back().text = std::move(value);
    return true;
  }
  bool start_object(std::size_t) { return open(TokenKind::BeginObject); }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray); }
  bool end_array() { return close(TokenKind::EndArray); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    CutFault fault{CutFault::Kind::Syntax, *read_, position, ex.what(), std::nullopt};
    if (!open_.empty()) fault.open = tokens_[open_.back()].kind;
    fault_ = std::move(fault);
    return false;
  }

  std::optional<CutFault> take_fault() { return std::move(fault_); }

 private:
  // Level of a token that is not a container end: one below the innermost open container.
  std::size_t level() const { return depth_ + 1; }

  // Whether the token was kept; a value past the limit of values stops the reading.
  bool keep(TokenKind kind) {
    if (level() > options_.kept_depth) return false;
    const bool is_value =
        kind != TokenKind::Key && kind != TokenKind::EndObject && kind != TokenKind::EndArray;
    if (is_value && ++values_ > options_.max_values) {
      fault_ = CutFault{CutFault::Kind::TooManyValues, *read_, 0, {}, std::nullopt};
      return false;
    }
    Token& token = tokens_.add();
    token.kind = kind;
    token.end = *read_;
    return true;
  }

  bool number(TokenKind kind) {
    if (!keep(kind)) return false;
    // The lexer has read one byte past the number unless the text ended there; a number always
    // ends in a digit and the byte after it never is one.
    auto& end = tokens_.back().end;
    if (end == 0 || is_digit(text_[end - 1])) return true;
    if (options_.number_takes_number_bytes && is_number_byte(text_[end - 1])) return true;
    --end;
    return true;
  }

  bool open(TokenKind kind) {
    if (level() > options_.max_depth) {
      fault_ = CutFault{CutFault::Kind::TooDeep, *read_, 0, {}, std::nullopt};
      return false;
    }
    if (keep(kind)) open_.push_back(tokens_.size() - 1);
    ++depth_;
    return !fault_;
  }

  bool close(TokenKind kind) {
    --depth_;
    if (level() <= options_.kept_depth) {
      tokens_[open_.back()].match = tokens_.size();
      open_.pop_back();
      keep(kind);
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* read_;
  const CutOptions options_;
  TokenList& tokens_;
  std::vector<std::size_t> open_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::optional<CutFault> fault_;
};

// The stored records' words for a fault, and the offset they point at.
std::pair<std::size_t, std::string> records_words(std::string_view text, const CutFault& fault) {
  switch (fault.kind) {
    case CutFault::Kind::TooDeep:
      return {fault.offset, "recursion limit exceeded"};
    case CutFault::Kind::Trailing:
      return {fault.offset, "trailing characters"};
    case CutFault::Kind::TooManyValues:
    case CutFault::Kind::Syntax:
      break;
  }
  const std::string_view what = fault.what;
  std::string description;
  if (what.find("missing closing quote") != std::string_view::npos) {
    description = "EOF while parsing a string";
  } else if (what.find("unexpected end of input") != std::string_view::npos) {
    if (!fault.open) {
      description = "EOF while parsing a value";
    } else if (*fault.open == TokenKind::BeginObject) {
      description = "EOF while parsing an object";
    } else {
      description = "EOF while parsing a list";
    }
  } else if (what.find("control character") != std::string_view::npos) {
    description = "control character (\\u0000-\\u001F) found while parsing a string";
  } else if (what.find("surrogate") != std::string_view::npos) {
    description = "lone surrogate in hex escape";
  } else if (what.find("UTF-8") != std::string_view::npos) {
    description = "invalid unicode code point";
  } else if (what.find("invalid string") != std::string_view::npos) {
    description = "invalid escape";
  } else if (what.find("number overflow") != std::string_view::npos) {
    // The lexer has read one byte past the number, as for any number.
    std::size_t end = fault.offset;
    if (end > 0 && !is_digit(text[end - 1])) --end;
    return {end, "number out of range"};
  } else if (what.find("invalid number") != std::string_view::npos) {
    description = "invalid number";
  } else if (what.find("object separator") != std::string_view::npos) {
    description = "expected `:`";
  } else if (what.find("while parsing object key") != std::string_view::npos) {
    description = "key must be a string";
  } else if (what.find("while parsing object") != std::string_view::npos) {
    description = "expected `,` or `}`";
  } else if (what.find("while parsing array") != std::string_view::npos) {
    description = "expected `,` or `]`";
  } else {
    description = "expected value";
  }
  return {fault.offset, std::move(description)};
}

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

Place place_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Place place{1, offset};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++place.line;
      place.column = offset - i - 1;
    }
  }
  return place;
}

ReadError error_at(std::string_view text, std::size_t offset, std::string description) {
  const Place place = place_of(text, offset);
  return ReadError{std::move(description), place.line, place.column};
}

tl::expected<Document, CutFault> cut(std::string_view text, const CutOptions& options) {
  Document doc;
  doc.text = text;
  std::size_t read = 0;
  TokenSink sink(text, &read, options, doc.tokens);
  const char* base = text.data();
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(base, base, &read),
                                   CountingIterator(base, base + text.size(), &read), &sink,
                                   nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    if (auto fault = sink.take_fault()) return tl::unexpected(std::move(*fault));
    return tl::unexpected(CutFault{CutFault::Kind::Syntax, read, 0, {}, std::nullopt});
  }
  const std::size_t value_end = doc.tokens.back().end;
  for (std::size_t i = value_end; i < text.size(); ++i) {
    if (!is_json_space(text[i])) {
      return tl::unexpected(CutFault{CutFault::Kind::Trailing, i + 1, 0, {}, std::nullopt});
    }
  }
  return doc;
}

tl::expected<Document, ReadError> tokenize(std::string_view text, TokenizeOptions options) {
  // nlohmann skips a byte order mark; the stored formats never have one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return tl::unexpected(error_at(text, 1, "expected value"));
  }
  CutOptions cut_options{.null_past_kept_depth_stops = true};
  if (options.limit_all_depth) cut_options.max_depth = kMaxDepth;
  auto doc = cut(text, cut_options);
  if (!doc) {
    auto [offset, description] = records_words(text, doc.error());
    return tl::unexpected(error_at(text, offset, std::move(description)));
  }
  return std::move(*doc);
}

std::size_t Reader::next(std::size_t i) const {
  const Token& token = at(i);
  if (token.kind == TokenKind::BeginObject || token.kind == TokenKind::BeginArray) {
    return token.match + 1;
  }
  return i + 1;
}

bool Reader::fail(std::size_t offset, std::string description) {
  if (!error_) error_ = std::make_pair(offset, std::move(description));
  return false;
}

ReadError Reader::error() const {
  if (!error_) return error_at(doc_.text, 0, "unknown error");
  return error_at(doc_.text, error_->first, error_->second);
}

std::size_t Reader::value_end(std::size_t i) const {
  return style_.point_past_value ? at(next(i) - 1).end : at(i).end;
}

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
      return fmt::format("floating point `{}`", token.text);
    case TokenKind::String:
    case TokenKind::Key: {
      const std::string_view shown = platform::cut_utf8(token.text, style_.quoted_string_bytes);
      return fmt::format("string \"{}\"{}", shown, shown.size() < token.text.size() ? "..." : "");
    }
    default:
      return std::string(kind_name(token.kind));
  }
}

bool Reader::fail_type(std::size_t i, std::string_view expected) {
  return fail(value_end(i),
              fmt::format("invalid type: {}, expected {}", describe(at(i)), expected));
}

bool Reader::fail_missing(std::size_t object_index, std::string_view key) {
  return fail(at(at(object_index).match).end, fmt::format("missing field `{}`", key));
}

bool Reader::fail_duplicate(std::size_t key_index) {
  const std::size_t offset = style_.point_past_value ? value_end(key_index + 1) : at(key_index).end;
  return fail(offset, fmt::format("duplicate field `{}`", at(key_index).text));
}

bool Reader::check_depth(std::size_t i, std::size_t depth) {
  if (depth > kMaxDepth) return fail(value_end(i), "recursion limit exceeded");
  return true;
}

std::optional<std::string> Reader::read_string(std::size_t i) {
  if (at(i).kind != TokenKind::String) {
    fail_type(i, "a string");
    return std::nullopt;
  }
  return at(i).text;
}

std::optional<std::optional<std::string>> Reader::read_optional_string(std::size_t i) {
  if (at(i).kind == TokenKind::Null) return std::optional<std::string>();
  auto text = read_string(i);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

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
      return nlohmann::json(token.text);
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
        object[at(k).text] = std::move(*member);
        return true;
      });
      if (!ok) return std::nullopt;
      return object;
    }
    default:
      fail(token.end, "expected value");
      return std::nullopt;
  }
}

std::optional<std::map<std::string, std::string>> Reader::read_string_map(std::size_t i,
                                                                          std::size_t depth) {
  std::map<std::string, std::string> map;
  const bool ok = members(i, depth, "a map", [&](std::size_t k, std::size_t v) {
    auto value = read_string(v);
    if (!value) return false;
    map[at(k).text] = std::move(*value);
    return true;
  });
  if (!ok) return std::nullopt;
  return map;
}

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

std::optional<std::size_t> Reader::read_enum(std::size_t i, std::size_t depth,
                                             std::initializer_list<std::string_view> names) {
  auto lookup = [&](std::size_t name_index) -> std::optional<std::size_t> {
    const std::string& name = at(name_index).text;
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
  if (!check_depth(i, depth)) return std::nullopt;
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
  const std::size_t after = next(i + 2);
  if (at(after).kind != TokenKind::EndObject) {
    fail(at(after).end, "invalid length: expected a map with a single variant name");
    return std::nullopt;
  }
  return found;
}

}  // namespace quorvel::conversation::strict_json
