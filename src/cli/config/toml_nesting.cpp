#include "cli/config/toml_nesting.h"

#include <algorithm>
#include <vector>

namespace quorvel::cli {

namespace {

// Follows the TOML grammar only as far as nesting goes: where keys, values, strings and
// comments begin and end. Every step consumes at least one byte, so malformed text cannot stall
// it, and it stops at the first level too deep, so its stack never grows past the limit.
class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : text_(text) {}

  // The offset at which the text goes too deep, if it does.
  std::optional<std::size_t> scan() {
    std::size_t header_level = 0;
    while (true) {
      skip_blank_lines();
      if (at_end()) return std::nullopt;
      if (text_[at_] == '[') {
        const bool array_of_tables = at_ + 1 < text_.size() && text_[at_ + 1] == '[';
        at_ += array_of_tables ? 2 : 1;
        // Each element of an array of tables is a table below the array.
        header_level = key_parts("]") + (array_of_tables ? 1 : 0);
        if (header_level > kMaxTomlNesting) return at_;
      } else {
        const std::size_t level = header_level + key_parts("=");
        if (level > kMaxTomlNesting) return at_;
        if (!at_end() && text_[at_] == '=') {
          ++at_;
          if (!value(level)) return at_;
        }
      }
      skip_to_line_end();
    }
  }

 private:
  struct Container {
    bool array = false;
    // Of an array: the level of its elements. Of an inline table: its own level, to which the
    // parts of each key add.
    std::size_t level = 0;
    bool expects_key = false;
  };

  bool at_end() const { return at_ >= text_.size(); }

  static bool is_space(char c) { return c == ' ' || c == '\t'; }

  void skip_spaces() {
    while (!at_end() && is_space(text_[at_])) ++at_;
  }

  void skip_to_line_end() {
    const std::size_t end = text_.find('\n', at_);
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  // Blanks, line ends and comments: what may stand between statements, or between the elements
  // of an array.
  void skip_blank_lines() {
    while (!at_end()) {
      const char c = text_[at_];
      if (is_space(c) || c == '\r' || c == '\n') {
        ++at_;
      } else if (c == '#') {
        skip_to_line_end();
      } else {
        break;
      }
    }
  }

  // From an opening quote to just past its string, escapes and multi-line forms included; an
  // unterminated one ends at the line end (or, multi-line, at the end of the text).
  void skip_string() {
    const char quote = text_[at_];
    const bool basic = quote == '"';
    const std::string_view triple = basic ? R"(""")" : "'''";
    if (text_.substr(at_, 3) == triple) {
      at_ += 3;
      while (!at_end()) {
        if (basic && text_[at_] == '\\') {
          at_ += 2;
        } else if (text_.substr(at_, 3) == triple) {
          at_ += 3;
          // Up to two quotes of the content may stand right before the closing three.
          for (int extra = 0; extra < 2 && !at_end() && text_[at_] == quote; ++extra) ++at_;
          return;
        } else {
          ++at_;
        }
      }
      at_ = std::min(at_, text_.size());
      return;
    }
    ++at_;
    while (!at_end() && text_[at_] != '\n') {
      const char c = text_[at_];
      if (basic && c == '\\') {
        at_ += 2;
        continue;
      }
      ++at_;
      if (c == quote) return;
    }
    at_ = std::min(at_, text_.size());
  }

  // The number of parts of the key that starts here, stopping before one of `stops` or a line
  // end or comment.
  std::size_t key_parts(std::string_view stops) {
    std::size_t parts = 1;
    while (true) {
      skip_spaces();
      if (at_end()) return parts;
      const char c = text_[at_];
      if (c == '\n' || c == '#' || stops.find(c) != std::string_view::npos) return parts;
      if (c == '"' || c == '\'') {
        skip_string();
      } else {
        if (c == '.') ++parts;
        ++at_;
      }
    }
  }

  // Starts the value that begins here at `level`: an array or inline table is opened on the
  // stack, a scalar is passed over. False when that goes too deep.
  bool open_value(std::size_t level, std::vector<Container>& open) {
    skip_spaces();
    if (at_end()) return true;
    const char c = text_[at_];
    if (c == '[') {
      if (level + 1 > kMaxTomlNesting) return false;
      open.push_back({true, level + 1, false});
      ++at_;
    } else if (c == '{') {
      open.push_back({false, level, true});
      ++at_;
    } else if (c == '"' || c == '\'') {
      skip_string();
    } else {
      // Numbers, booleans, dates and times (which may hold a blank) up to what ends a value.
      while (!at_end() && std::string_view(",]}#\r\n").find(text_[at_]) == std::string_view::npos) {
        ++at_;
      }
    }
    return true;
  }

  // One value after "=", with all it holds. False when it goes too deep.
  bool value(std::size_t level) {
    std::vector<Container> open;
    if (!open_value(level, open)) return false;
    while (!open.empty()) {
      skip_blank_lines();
      if (at_end()) return true;
      const char c = text_[at_];
      Container& innermost = open.back();
      if (c == ']' || c == '}') {
        open.pop_back();
        ++at_;
      } else if (c == ',') {
        ++at_;
        if (!innermost.array) innermost.expects_key = true;
      } else if (!innermost.array && innermost.expects_key) {
        const std::size_t key_level = innermost.level + key_parts("=,}");
        if (key_level > kMaxTomlNesting) return false;
        innermost.expects_key = false;
        if (!at_end() && text_[at_] == '=') {
          ++at_;
          if (!open_value(key_level, open)) return false;
        }
      } else {
        if (!open_value(innermost.level, open)) return false;
      }
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::size_t> line_nested_too_deep(std::string_view text) {
  const auto offset = NestingScanner(text).scan();
  if (!offset) return std::nullopt;
  const std::size_t end = std::min(*offset, text.size());
  return static_cast<std::size_t>(std::count(text.begin(), text.begin() + end, '\n')) + 1;
}

}  // namespace quorvel::cli
