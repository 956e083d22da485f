#include "cli/config/toml_text_editor.h"

#include <fmt/format.h>

#include <vector>

#include "platform/utf8.h"

namespace quorvel::cli {

namespace {

constexpr std::size_t npos = std::string::npos;

// One key/value line (or lines, for a multi-line value) of the root table.
struct RootEntry {
  // The key's dotted parts; a quoted part with escapes is kept as written, so it never matches
  // a bare key by accident.
  std::vector<std::string> key;
  std::size_t line_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  // After the line break that ends the entry, or the end of the text.
  std::size_t line_end = 0;
};

struct RootLayout {
  std::vector<RootEntry> entries;
  // Where the line of the first table header begins; npos without tables.
  std::size_t first_table = npos;
};

// Walks the root table of valid TOML text. Being valid, the text needs no error handling here:
// the scanner only has to find where statements and values begin and end.
class RootScanner {
 public:
  explicit RootScanner(std::string_view text) : text_(text) {}

  RootLayout scan() {
    RootLayout layout;
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (pos_ < text_.size()) {
      const std::size_t line_begin = pos_;
      skip_blanks();
      if (at_line_end() || peek() == '#') {
        skip_line();
        continue;
      }
      if (peek() == '[') {
        layout.first_table = line_begin;
        break;
      }
      RootEntry entry;
      entry.line_begin = line_begin;
      entry.key = read_key();
      skip_blanks();
      ++pos_;  // '='
      skip_blanks();
      entry.value_begin = pos_;
      entry.value_end = skip_value();
      skip_line();
      entry.line_end = pos_;
      layout.entries.push_back(std::move(entry));
    }
    return layout;
  }

 private:
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool at(std::string_view token) const { return text_.substr(pos_).starts_with(token); }
  bool at_line_end() const { return pos_ >= text_.size() || at("\n") || at("\r\n"); }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  // To just after the next line feed, or the end.
  void skip_line() {
    const std::size_t feed = text_.find('\n', pos_);
    pos_ = feed == npos ? text_.size() : feed + 1;
  }

  std::vector<std::string> read_key() {
    std::vector<std::string> parts;
    for (;;) {
      skip_blanks();
      parts.push_back(read_simple_key());
      skip_blanks();
      if (peek() != '.') return parts;
      ++pos_;
    }
  }

  std::string read_simple_key() {
    const std::size_t begin = pos_;
    if (peek() == '"' || peek() == '\'') {
      const char quote = peek();
      ++pos_;
      bool escaped = false;
      while (pos_ < text_.size() && peek() != quote) {
        if (quote == '"' && peek() == '\\') {
          escaped = true;
          ++pos_;
        }
        ++pos_;
      }
      ++pos_;
      if (escaped) return std::string(text_.substr(begin, pos_ - begin));
      return std::string(text_.substr(begin + 1, pos_ - begin - 2));
    }
    while (pos_ < text_.size()) {
      const char c = peek();
      const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!bare) break;
      ++pos_;
    }
    return std::string(text_.substr(begin, pos_ - begin));
  }

  // Moves past a string that starts here; `quote` is '"' or '\''.
  void skip_string(char quote) {
    const std::string triple(3, quote);
    if (at(triple)) {
      pos_ += 3;
      while (pos_ < text_.size()) {
        if (quote == '"' && peek() == '\\') {
          pos_ += 2;
        } else if (at(triple)) {
          pos_ += 3;
          // Up to two quotes right before the closing three belong to the content.
          for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos_;
          return;
        } else {
          ++pos_;
        }
      }
      return;
    }
    ++pos_;
    while (pos_ < text_.size() && peek() != quote) {
      pos_ += (quote == '"' && peek() == '\\') ? 2 : 1;
    }
    ++pos_;
  }

  // Moves past the value that starts here; gives where it ends, blanks and comment excluded.
  std::size_t skip_value() {
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = peek();
      if (depth == 0) {
        if (at_line_end() || c == '#') return pos_;
        if (c == ' ' || c == '\t') {
          // A blank inside a value (a date and a time) or before its end.
          const std::size_t blank = pos_;
          skip_blanks();
          if (at_line_end() || peek() == '#') return blank;
          continue;
        }
      }
      if (c == '"' || c == '\'') {
        skip_string(c);
      } else if (c == '[' || c == '{') {
        ++depth;
        ++pos_;
      } else if (c == ']' || c == '}') {
        --depth;
        ++pos_;
      } else if (c == '#') {
        // A comment inside a multi-line array.
        const std::size_t feed = text_.find('\n', pos_);
        pos_ = feed == npos ? text_.size() : feed;
      } else {
        ++pos_;
      }
    }
    return pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

const RootEntry* find_entry(const RootLayout& layout, std::string_view key) {
  for (const auto& entry : layout.entries) {
    if (entry.key.size() == 1 && entry.key.front() == key) return &entry;
  }
  return nullptr;
}

bool is_comment_line(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first != npos && line[first] == '#';
}

// Where a new root key goes: after the last root key; without one, before the comment block
// that introduces the first table; without tables, at the end.
std::size_t insertion_point(std::string_view text, const RootLayout& layout) {
  if (!layout.entries.empty()) return layout.entries.back().line_end;
  if (layout.first_table == npos) return text.size();
  std::size_t point = layout.first_table;
  while (point > 0 && text[point - 1] == '\n') {
    const std::size_t feed = point - 1;
    const std::size_t earlier_feed = feed == 0 ? npos : text.rfind('\n', feed - 1);
    const std::size_t begin = earlier_feed == npos ? 0 : earlier_feed + 1;
    if (!is_comment_line(text.substr(begin, feed - begin))) break;
    point = begin;
  }
  return point;
}

std::string_view line_break_of(std::string_view text) {
  const std::size_t feed = text.find('\n');
  return feed != npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

std::optional<std::string> toml_basic_string(std::string_view value) {
  if (!platform::is_valid_utf8(value)) return std::nullopt;
  std::string quoted = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          quoted += fmt::format("\\u{:04X}", byte);
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

bool TomlTextEditor::set_string(std::string_view key, std::string_view value) {
  const auto quoted = toml_basic_string(value);
  if (!quoted) return false;
  const RootLayout layout = RootScanner(text_).scan();
  if (const RootEntry* entry = find_entry(layout, key)) {
    text_.replace(entry->value_begin, entry->value_end - entry->value_begin, *quoted);
    return true;
  }
  const std::size_t point = insertion_point(text_, layout);
  const std::string_view line_break = line_break_of(text_);
  std::string line;
  if (point > 0 && text_[point - 1] != '\n') line += line_break;
  line += fmt::format("{} = {}{}", key, *quoted, line_break);
  text_.insert(point, line);
  return true;
}

void TomlTextEditor::remove(std::string_view key) {
  const RootLayout layout = RootScanner(text_).scan();
  if (const RootEntry* entry = find_entry(layout, key)) {
    text_.erase(entry->line_begin, entry->line_end - entry->line_begin);
  }
}

}  // namespace quorvel::cli
