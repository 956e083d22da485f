#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::platform {

// Why a pattern did not compile. `message` names the problem and its byte offset; callers wrap
// it in their own text ("Invalid glob: {}", "invalid tool glob '{}': {}").
struct GlobError {
  std::string message;
};

// A compiled glob. Matching is over the whole text and case-sensitive.
//
//   *        any run of characters, "/" included (so *.rs matches src/main.rs)
//   ?        any one character, "/" included
//   **/      at the start of a component: zero or more leading directories, so **/x matches
//            "x" and "a/b/x", and a/**/b matches "a/b" and "a/x/y/b"; every other ** is *
//   [abc]    one character of the class; ranges a-z; [!...] and [^...] negate; a ] right after
//            the opening (or the negation) is a member; classes may match "/"
//   {a,b}    one of the alternatives (which may be empty); groups do not nest; outside a
//            group "," and "}" are literal
//   \        a path separator, the same as "/" (it never escapes)
//
// Text is compared by Unicode scalar value; bytes that are not valid UTF-8 stand for
// themselves. A compiled pattern is immutable and may be matched from several threads at once;
// matching runs in time proportional to the text times the pattern, never exponential. Empty
// groups and runs of stars are folded when compiling, so they add no states.
class GlobPattern {
 public:
  [[nodiscard]] static tl::expected<GlobPattern, GlobError> compile(std::string_view pattern);

  [[nodiscard]] bool matches(std::string_view text) const;

  // How many alternatives the pattern's brace groups hold, summed over the groups as written
  // (before empty groups are dropped): {a,b}{c,d,e} holds 5.
  [[nodiscard]] std::size_t alternatives() const;

  // The pattern as it was given to compile.
  [[nodiscard]] const std::string& pattern() const { return pattern_; }

  struct Program;

 private:
  GlobPattern(std::string pattern, std::shared_ptr<const Program> program)
      : pattern_(std::move(pattern)), program_(std::move(program)) {}

  std::string pattern_;
  std::shared_ptr<const Program> program_;
};

}  // namespace quorvel::platform
