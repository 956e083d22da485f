#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

// One line of an ignore file in gitignore syntax, compiled. Paths given to `matches` are relative
// to the folder of the file that held the line and use "/" between components.
//
// Unlike the tool glob, "*" and "?" stop at "/" here, "\" escapes the next character, and a
// pattern without a "/" (other than a trailing one) matches the last component at any depth.
class IgnorePattern {
 public:
  // Nothing for blank lines, comments and lines that do not compile (an unclosed class, a lone
  // trailing backslash): git skips those too, and one bad line must not void the whole file.
  [[nodiscard]] static std::unique_ptr<IgnorePattern> parse_line(std::string_view line);

  [[nodiscard]] bool matches(std::string_view relative_path, bool is_dir) const;
  [[nodiscard]] bool negated() const { return negated_; }

  struct Token;
  IgnorePattern(std::vector<Token> tokens, bool negated, bool dir_only);
  ~IgnorePattern();
  IgnorePattern(IgnorePattern&&) noexcept;
  IgnorePattern& operator=(IgnorePattern&&) noexcept;

 private:
  std::vector<Token> tokens_;
  bool negated_ = false;
  bool dir_only_ = false;
};

// The compiled lines of one ignore file; the last line that matches decides.
class IgnoreRules {
 public:
  [[nodiscard]] static IgnoreRules parse(std::string_view text);

  [[nodiscard]] IgnoreMatch match(std::string_view relative_path, bool is_dir) const;
  [[nodiscard]] bool empty() const { return patterns_.empty(); }

 private:
  std::vector<std::unique_ptr<IgnorePattern>> patterns_;
};

}  // namespace quorvel::platform
