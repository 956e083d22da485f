#include "agent_core/tools/builtin/grep_matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent_core/tools/builtin/required_literal.h"

namespace quorvel::agent_core {
namespace {

constexpr std::size_t kMaxLiterals = 4;
constexpr std::size_t kNotSearched = std::string_view::npos - 1;

// "\A", "\z" and a flag group turning multi-line mode on or off tie "^" and "$" to the ends of
// the text searched, which a buffer of many lines does not share with each of its lines. A
// backslash written as "\\A" is counted too; that only costs speed.
bool anchors_to_text_ends(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos) return true;
  if (pattern.find("\\z") != std::string_view::npos) return true;
  for (std::size_t i = pattern.find("(?"); i != std::string_view::npos;
       i = pattern.find("(?", i + 2)) {
    std::size_t j = i + 2;
    bool multi_line = false;
    while (j < pattern.size() &&
           (std::isalpha(static_cast<unsigned char>(pattern[j])) != 0 || pattern[j] == '-')) {
      multi_line = multi_line || pattern[j] == 'm';
      ++j;
    }
    if (multi_line && j < pattern.size() && (pattern[j] == ')' || pattern[j] == ':')) return true;
  }
  return false;
}

}  // namespace

std::string translate_regex(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" (or "^]") right after the opening is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (pattern.substr(i).starts_with("(?<") && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
        pattern[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

GrepMatcher::GrepMatcher() = default;
GrepMatcher::GrepMatcher(GrepMatcher&&) noexcept = default;
GrepMatcher& GrepMatcher::operator=(GrepMatcher&&) noexcept = default;
GrepMatcher::~GrepMatcher() = default;

tl::expected<GrepMatcher, std::string> GrepMatcher::compile(std::string_view pattern) {
  const std::string translated = translate_regex(pattern);
  // RE2's \b, \d, \w and \s are ASCII-only while . and classes work on code points; the
  // patterns models write for source code rarely notice the difference.
  RE2::Options options;
  options.set_log_errors(false);
  GrepMatcher matcher;
  matcher.pattern_ = pattern;
  matcher.line_regex_ = std::make_unique<RE2>(translated, options);
  if (!matcher.line_regex_->ok()) return tl::unexpected(matcher.line_regex_->error());

  auto literals = required_literals(translated);
  // Past a few, one pass of the regex beats a pass per literal.
  if (literals.size() <= kMaxLiterals) {
    for (std::string& literal : literals) {
      const std::size_t rare_offset = rarest_byte_offset(literal);
      matcher.literals_.push_back({std::move(literal), rare_offset});
    }
  }
  matcher.has_dollar_ = translated.find('$') != std::string::npos;
  if (!anchors_to_text_ends(translated)) {
    // With line breaks out of reach, a match the buffer regex finds lies on one line, and every
    // match a line has is one the buffer regex finds at the same place.
    options.set_never_nl(true);
    auto buffer = std::make_unique<RE2>("(?m)" + translated, options);
    if (buffer->ok()) matcher.buffer_regex_ = std::move(buffer);
    // "\C" matches any byte, a line break included, so its matches can leave the line.
    matcher.buffer_candidates_match_ =
        matcher.buffer_regex_ != nullptr && translated.find("\\C") == std::string::npos;
  }
  return matcher;
}

std::unique_ptr<GrepMatcher> GrepMatcher::copy_for_thread() const {
  auto copy = compile(pattern_);
  if (!copy) return nullptr;
  return std::make_unique<GrepMatcher>(std::move(*copy));
}

bool GrepMatcher::matches_line(std::string_view line) const {
  return RE2::PartialMatch(line, *line_regex_);
}

CandidateScan GrepMatcher::scan_for(std::string_view text, bool literal_pays) const {
  if (!literals_.empty() && (literal_pays || buffer_regex_ == nullptr)) {
    return CandidateScan::Literal;
  }
  if (buffer_regex_ == nullptr) return CandidateScan::EachLine;
  if (has_dollar_ && std::memchr(text.data(), '\r', text.size()) != nullptr) {
    return CandidateScan::EachLine;
  }
  return CandidateScan::Buffer;
}

void GrepMatcher::start_scan(LiteralCursor& cursor) const {
  cursor.next_.assign(literals_.size(), kNotSearched);
}

std::size_t GrepMatcher::find_literal(std::string_view text, std::size_t from,
                                      const Literal& literal) const {
  const char* data = text.data();
  const char rare = literal.text[literal.rare_offset];
  for (std::size_t at = from + literal.rare_offset; at < text.size(); ++at) {
    const void* hit = std::memchr(data + at, rare, text.size() - at);
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t start = at - literal.rare_offset;
    if (start + literal.text.size() <= text.size() &&
        std::memcmp(data + start, literal.text.data(), literal.text.size()) == 0) {
      return start;
    }
  }
  return std::string_view::npos;
}

std::size_t GrepMatcher::next_candidate(std::string_view text, std::size_t from, CandidateScan scan,
                                        LiteralCursor& cursor) const {
  if (from >= text.size()) return std::string_view::npos;
  switch (scan) {
    case CandidateScan::Literal: {
      std::size_t nearest = std::string_view::npos;
      for (std::size_t i = 0; i < literals_.size(); ++i) {
        std::size_t& next = cursor.next_[i];
        if (next == kNotSearched || (next != std::string_view::npos && next < from)) {
          next = find_literal(text, from, literals_[i]);
        }
        nearest = std::min(nearest, next);
      }
      return nearest;
    }
    case CandidateScan::Buffer: {
      re2::StringPiece match;
      if (!buffer_regex_->Match(text, from, text.size(), RE2::UNANCHORED, &match, 1)) {
        return std::string_view::npos;
      }
      return static_cast<std::size_t>(match.data() - text.data());
    }
    case CandidateScan::EachLine:
      break;
  }
  return from;
}

}  // namespace quorvel::agent_core
