#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "conversation/strict_json.h"

// Cutting a text into tokens, apart from the readers that walk them: the JSON library's lexer
// runs here once for every byte read, and a file of its own keeps its calls inlined.
namespace quorvel::conversation::strict_json {
namespace {

// Publishes how far nlohmann's lexer has read, so that each SAX event knows where its token ends.
// The lexer only ever moves forward, one byte at a time.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *cursor_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** cursor_;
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
  TokenSink(std::string_view text, const char* const* cursor, const CutOptions& options,
            TokenList& tokens, std::string& unescaped)
      : text_(text), cursor_(cursor), options_(options), tokens_(tokens), unescaped_(unescaped) {}

  bool null() {
    keep(TokenKind::Null);
    return passed();
  }
  bool boolean(bool value) {
    if (keep(TokenKind::Bool)) tokens_.back().boolean = value;
    return passed();
  }
  bool number_integer(std::int64_t value) {
    // "-0" is no negative number: it joins the unsigned kind as 0 does.
    if (value >= 0) return number_unsigned(static_cast<std::uint64_t>(value));
    if (number(TokenKind::Integer)) tokens_.back().integer = value;
    return passed();
  }
  bool number_unsigned(std::uint64_t value) {
    if (number(TokenKind::Unsigned)) tokens_.back().unsigned_integer = value;
    return passed();
  }
  bool number_float(double value, const std::string&) {
    // Its text as written is read back from the source when asked for.
    if (number(TokenKind::Float)) tokens_.back().number = value;
    return passed();
  }
  bool string(std::string& value) {
    if (keep(TokenKind::String)) place_text(value);
    return passed();
  }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool key(std::string& value) {
    if (keep(TokenKind::Key)) place_text(value);
    passed();
    return true;
  }
  bool start_object(std::size_t) { return open(TokenKind::BeginObject) && passed(); }
  bool end_object() { return close(TokenKind::EndObject) && passed(); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray) && passed(); }
  bool end_array() { return close(TokenKind::EndArray) && passed(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    CutFault fault{CutFault::Kind::Syntax, read(), position, ex.what(), std::nullopt};
    if (!open_.empty()) fault.open = tokens_[open_.back()].kind;
    fault_ = std::move(fault);
    return false;
  }

  std::optional<CutFault> take_fault() { return std::move(fault_); }

 private:
  // How far the lexer has read.
  std::size_t read() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // Marks where the lexer stood at the end of an event: the next token's first byte is the first
  // one after it that is no white space or separator. Gives whether reading goes on.
  bool passed() {
    passed_ = read();
    return !fault_;
  }

  // The last token is a Key or String just read, whose unescaped text is `value`. Its source runs
  // from the first quote since the last event to the closing quote the lexer has just read; every
  // escape is longer than what it stands for, so a text as long as its source holds none and is
  // a view of it.
  void place_text(std::string& value) {
    Token& token = tokens_.back();
    const std::size_t start = text_.find('"', passed_) + 1;
    const std::size_t size = token.end - 1 - start;
    if (size == value.size()) {
      token.span = TextSpan{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size)};
      return;
    }
    token.unescaped = true;
    token.span = TextSpan{static_cast<std::uint32_t>(unescaped_.size()),
                          static_cast<std::uint32_t>(value.size())};
    unescaped_ += value;
  }

  // Level of a token that is not a container end: one below the innermost open container.
  std::size_t level() const { return depth_ + 1; }

  // Whether the token was kept; a value past the limit of values stops the reading.
  bool keep(TokenKind kind) {
    if (level() > options_.kept_depth) return false;
    const bool is_value =
        kind != TokenKind::Key && kind != TokenKind::EndObject && kind != TokenKind::EndArray;
    if (is_value && ++values_ > options_.max_values) {
      fault_ = CutFault{CutFault::Kind::TooManyValues, read(), 0, {}, std::nullopt};
      return false;
    }
    Token& token = tokens_.add();
    token.kind = kind;
    token.end = static_cast<std::uint32_t>(read());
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
      fault_ = CutFault{CutFault::Kind::TooDeep, read(), 0, {}, std::nullopt};
      return false;
    }
    if (keep(kind)) open_.push_back(tokens_.size() - 1);
    ++depth_;
    return !fault_;
  }

  bool close(TokenKind kind) {
    --depth_;
    if (level() <= options_.kept_depth) {
      tokens_[open_.back()].match = static_cast<std::uint32_t>(tokens_.size());
      open_.pop_back();
      keep(kind);
    }
    return true;
  }

  std::string_view text_;
  const char* const* cursor_;
  const CutOptions options_;
  TokenList& tokens_;
  std::string& unescaped_;
  std::vector<std::size_t> open_;
  std::size_t passed_ = 0;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::optional<CutFault> fault_;
};

// The stored records' words for a fault, and the offset they point at.
std::pair<std::size_t, std::string> records_words(std::string_view text, const CutFault& fault,
                                                  std::size_t max_values) {
  switch (fault.kind) {
    case CutFault::Kind::TooDeep:
      return {fault.offset, "recursion limit exceeded"};
    case CutFault::Kind::Trailing:
      return {fault.offset, "trailing characters"};
    case CutFault::Kind::TooManyValues:
      return {fault.offset, fmt::format("more than {} values", max_values)};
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

}  // namespace

std::string_view Document::text_of(const Token& token) const {
  switch (token.kind) {
    case TokenKind::Key:
    case TokenKind::String: {
      const std::string_view from = token.unescaped ? std::string_view(unescaped) : text;
      return from.substr(token.span.offset, token.span.size);
    }
    case TokenKind::Float: {
      // A number ends in a digit (the reply reader's token may take one byte more) and starts
      // after a bracket, a separator or white space, none of which a number holds.
      std::size_t stop = token.end;
      if (stop > 0 && !is_digit(text[stop - 1])) --stop;
      std::size_t start = stop;
      while (start > 0 && is_number_byte(text[start - 1])) --start;
      return text.substr(start, stop - start);
    }
    default:
      return {};
  }
}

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
  if (text.size() > UINT32_MAX) {
    return tl::unexpected(CutFault{CutFault::Kind::TooManyValues, 0, 0, {}, std::nullopt});
  }
  Document doc;
  doc.text = text;
  const char* base = text.data();
  const char* cursor = base;
  TokenSink sink(text, &cursor, options, doc.tokens, doc.unescaped);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(base, &cursor),
                                   CountingIterator(base + text.size(), &cursor), &sink,
                                   nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    if (auto fault = sink.take_fault()) return tl::unexpected(std::move(*fault));
    const auto read = static_cast<std::size_t>(cursor - base);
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
  CutOptions cut_options;
  if (options.limit_all_depth) cut_options.max_depth = kMaxDepth;
  cut_options.max_values = options.max_values;
  auto doc = cut(text, cut_options);
  if (!doc) {
    auto [offset, description] = records_words(text, doc.error(), options.max_values);
    return tl::unexpected(error_at(text, offset, std::move(description)));
  }
  return std::move(*doc);
}

}  // namespace quorvel::conversation::strict_json
