#include "platform/walker/ignore_rules.h"

#include "platform/utf8.h"

namespace quorvel::platform {

struct IgnorePattern::Token {
  enum class Kind : std::uint8_t {
    Byte,     // one literal byte
    AnyChar,  // "?": one character other than "/"
    Star,     // "*": any run without "/"
    Class,    // "[...]": one character other than "/" in (or, negated, not in) the ranges
    AnyDirs,  // "**/": nothing, or any run that ends in "/"
    AnyText,  // "**" standing for everything below: any run at all
  };
  Kind kind = Kind::Byte;
  // Used only by Byte tokens.
  char byte = 0;
  bool negated = false;
  // Inclusive code point ranges of a Class token; a lone character is stored as a range from
  // itself to itself.
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

IgnorePattern::IgnorePattern(std::vector<Token> tokens, bool negated, bool dir_only)
    : tokens_(std::move(tokens)), negated_(negated), dir_only_(dir_only) {}
IgnorePattern::~IgnorePattern() = default;
IgnorePattern::IgnorePattern(IgnorePattern&&) noexcept = default;
IgnorePattern& IgnorePattern::operator=(IgnorePattern&&) noexcept = default;

namespace {

using Token = IgnorePattern::Token;
using Kind = Token::Kind;

Token make_token(Kind kind) {
  Token token;
  token.kind = kind;
  return token;
}

// Reads "[...]" starting after the "[". Returns false when the class is not closed.
bool parse_class(std::string_view text, std::size_t& i, Token& token) {
  token.kind = Kind::Class;
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
    token.negated = true;
    ++i;
  }
  bool first = true;
  auto next_char = [&](char32_t& c) {
    if (text[i] == '\\') {
      ++i;
      // A backslash at the very end leaves the class unclosed.
      if (i >= text.size()) return false;
    }
    const Utf8Char decoded = decode_utf8_char(text.substr(i));
    // A byte that is not valid UTF-8 is taken as its own value. Utf8Char::size is at least one, so
    // i always moves forward.
    c = decoded.valid ? decoded.code_point : static_cast<unsigned char>(text[i]);
    i += decoded.size;
    return true;
  };
  while (i < text.size()) {
    if (text[i] == ']' && !first) {
      ++i;
      return true;
    }
    first = false;
    char32_t low = 0;
    if (!next_char(low)) return false;
    char32_t high = low;
    if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
      ++i;
      if (!next_char(high)) return false;
    }
    token.ranges.emplace_back(low, high);
  }
  return false;
}

// Emits one token per glob element, with each literal byte as a separate Byte token, so a
// multi-byte character becomes several tokens. Fails only on an unclosed class or a trailing lone
// backslash.
bool compile(std::string_view glob, std::vector<Token>& tokens) {
  std::size_t i = 0;
  while (i < glob.size()) {
    const char c = glob[i];
    const bool at_component_start = i == 0 || glob[i - 1] == '/';
    // "**" is special only at the start of a component. At the end it becomes AnyText, and
    // followed by "/" it becomes AnyDirs. Otherwise, as in "a**" or "**x", it falls through to the
    // single-star rule.
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*' && at_component_start) {
      if (i + 2 == glob.size()) {
        tokens.push_back(make_token(Kind::AnyText));
        i += 2;
        continue;
      }
      // i + 2 is in range here, because the case i + 2 == size returned above.
      if (glob[i + 2] == '/') {
        // "**/**/" matches what "**/" does, and the matcher goes a level deeper for each one
        // that follows another without a character between them.
        if (tokens.empty() || tokens.back().kind != Kind::AnyDirs) {
          tokens.push_back(make_token(Kind::AnyDirs));
        }
        i += 3;
        continue;
      }
    }
    if (c == '*') {
      // Any other run of stars is one star.
      while (i < glob.size() && glob[i] == '*') ++i;
      tokens.push_back(make_token(Kind::Star));
      continue;
    }
    if (c == '?') {
      tokens.push_back(make_token(Kind::AnyChar));
      ++i;
      continue;
    }
    if (c == '[') {
      ++i;
      Token token;
      if (!parse_class(glob, i, token)) return false;
      tokens.push_back(std::move(token));
      continue;
    }
    // The escaped character becomes a literal Byte even if it is "*", "?" or "[".
    if (c == '\\') {
      ++i;
      if (i >= glob.size()) return false;
    }
    Token token = make_token(Kind::Byte);
    token.byte = glob[i];
    tokens.push_back(std::move(token));
    ++i;
  }
  return true;
}

// Membership XOR negation: for a negated class, a character in none of the ranges matches.
bool class_has(const Token& token, char32_t c) {
  bool found = false;
  for (const auto& [low, high] : token.ranges) {
    if (c >= low && c <= high) {
      found = true;
      break;
    }
  }
  return found != token.negated;
}

// Memoised over (token, offset) so that patterns with many stars stay polynomial.
class Matcher {
 public:
  // memo_ holds one slot per (token, offset) pair, with offsets from 0 to text.size() inclusive. 0
  // means not yet computed, 1 means no match and 2 means match.
  Matcher(const std::vector<Token>& tokens, std::string_view text)
      : tokens_(tokens), text_(text), memo_((tokens.size() + 1) * (text.size() + 1), 0) {}

  bool run(std::size_t t, std::size_t p) {
    // Past the last token, the match succeeds only if the whole text has been consumed.
    if (t == tokens_.size()) return p == text_.size();
    std::uint8_t& slot = memo_[t * (text_.size() + 1) + p];
    if (slot != 0) return slot == 2;
    const bool result = step(t, p);
    slot = result ? 2 : 1;
    return result;
  }

 private:
  bool step(std::size_t t, std::size_t p) {
    const Token& token = tokens_[t];
    switch (token.kind) {
      case Kind::Byte:
        return p < text_.size() && text_[p] == token.byte && run(t + 1, p + 1);
      case Kind::AnyChar:
      case Kind::Class: {
        // Neither "?" nor a class ever matches "/". One UTF-8 character is consumed, or a single
        // byte when it is ill-formed.
        if (p >= text_.size() || text_[p] == '/') return false;
        const Utf8Char c = decode_utf8_char(text_.substr(p));
        if (token.kind == Kind::Class &&
            !class_has(token, c.valid ? c.code_point : static_cast<unsigned char>(text_[p]))) {
          return false;
        }
        return run(t + 1, p + c.size);
      }
      case Kind::Star:
        // Tries the shortest run first and extends it one byte at a time, stopping at the end of
        // the text or at "/".
        for (std::size_t q = p;; ++q) {
          if (run(t + 1, q)) return true;
          if (q >= text_.size() || text_[q] == '/') return false;
        }
      case Kind::AnyDirs:
        if (run(t + 1, p)) return true;
        for (std::size_t q = p; q < text_.size(); ++q) {
          if (text_[q] == '/' && run(t + 1, q + 1)) return true;
        }
        return false;
      case Kind::AnyText:
        for (std::size_t q = p; q <= text_.size(); ++q) {
          if (run(t + 1, q)) return true;
        }
        return false;
    }
    return false;
  }

  const std::vector<Token>& tokens_;
  std::string_view text_;
  std::vector<std::uint8_t> memo_;
};

// With allow_slash false, a "/" byte also disqualifies, so the shortcut in matches applies only to
// single-component names.
bool only_bytes(const std::vector<Token>& tokens, std::size_t from, bool allow_slash = true) {
  for (std::size_t t = from; t < tokens.size(); ++t) {
    if (tokens[t].kind != Kind::Byte || (!allow_slash && tokens[t].byte == '/')) return false;
  }
  return true;
}

bool equals_bytes(const std::vector<Token>& tokens, std::size_t from, std::string_view text) {
  // The caller's only_bytes check guarantees that every token from `from` onward is a Byte.
  if (tokens.size() - from != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (tokens[from + i].byte != text[i]) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<IgnorePattern> IgnorePattern::parse_line(std::string_view line) {
  // A trailing carriage return from a CRLF file is removed before anything else.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return nullptr;
  // Trailing blanks go unless the last one is escaped; the escape itself stays for the compiler.
  if (!(line.size() >= 2 && line.substr(line.size() - 2) == "\\ ")) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  }
  if (line.empty()) return nullptr;

  bool negated = false;
  bool anchored = false;
  // "\!" and "\#" lose only their backslash, and compile then reads "!" or "#" as a literal byte.
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  } else if (line.front() == '!') {
    negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.front() == '/') {
    anchored = true;
    line.remove_prefix(1);
  }
  bool dir_only = false;
  // A trailing "/" restricts the pattern to folders unless it is escaped, as in "a\/".
  if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return nullptr;

  std::string glob(line);
  // A pattern without an inner slash matches a name at any depth below the file's folder.
  if (!anchored && glob.find('/') == std::string::npos && !glob.starts_with("**/")) {
    glob.insert(0, "**/");
  }
  // "dir/**" means what lies inside dir, not dir itself.
  if (glob.ends_with("/**")) glob += "/*";

  std::vector<Token> tokens;
  if (!compile(glob, tokens)) return nullptr;
  return std::make_unique<IgnorePattern>(std::move(tokens), negated, dir_only);
}

bool IgnorePattern::matches(std::string_view relative_path, bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  // The common shapes "name" and "/some/path" need no search.
  if (!tokens_.empty() && tokens_[0].kind == Kind::AnyDirs && only_bytes(tokens_, 1, false)) {
    const std::size_t slash = relative_path.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    return equals_bytes(tokens_, 1, name);
  }
  // A fully literal pattern, such as the anchored "docs/a.md", is compared with the whole path.
  if (only_bytes(tokens_, 0)) return equals_bytes(tokens_, 0, relative_path);
  Matcher matcher(tokens_, relative_path);
  return matcher.run(0, 0);
}

// Splits the text at "\n", including a last line without a newline. Lines that parse_line rejects
// are dropped, and the order of the rest is kept.
IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (auto pattern = IgnorePattern::parse_line(line))
      rules.patterns_.push_back(std::move(pattern));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view relative_path, bool is_dir) const {
  // The last matching line decides; a negated line gives Whitelist.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if ((*it)->matches(relative_path, is_dir)) {
      return (*it)->negated() ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
  }
  return IgnoreMatch::None;
}

}  // namespace quorvel::platform
