/*
 * Checks GlobPattern::compile and matches against a table of pattern and text pairs, then against
 * invalid UTF-8 bytes, patterns that must be rejected, star-heavy patterns that must stay fast,
 * and the alternatives() count. compile returns either a pattern or an error carrying a message,
 * and every test asserts success before it calls matches. The last test runs inside run_measured
 * and bounds the CPU time it may spend.
 */
#include "platform/glob_pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "support/child_usage.h"

namespace quorvel::platform {
namespace {

// One table row, where expected says whether the pattern matches the whole text.
struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

class GlobMatchTest : public ::testing::TestWithParam<MatchCase> {};

// A pattern that fails to compile stops here and prints its error, so a bad table entry shows up
// as a compile failure and not as a wrong match.
TEST_P(GlobMatchTest, MatchesWholeText) {
  const MatchCase& c = GetParam();
  auto glob = GlobPattern::compile(c.pattern);
  ASSERT_TRUE(glob.has_value()) << glob.error().message;
  EXPECT_EQ(glob->matches(c.text), c.expected)
      << "pattern '" << c.pattern << "' text '" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatchTest,
    ::testing::Values(
        // Literal text must match whole and case-sensitively.
        MatchCase{"main.rs", "main.rs", true}, MatchCase{"main.rs", "src/main.rs", false},
        MatchCase{"main.rs", "main.rs.bak", false}, MatchCase{"*.RS", "main.rs", false},
        MatchCase{"", "", true}, MatchCase{"", "a", false},
        // Stars and question marks cross separators.
        MatchCase{"*.rs", "src/main.rs", true}, MatchCase{"*", "", true},
        MatchCase{"*", "a/b/c", true}, MatchCase{"a?c", "a/c", true}, MatchCase{"a?c", "ac", false},
        MatchCase{"*a*b*", "xxaxxbxx", true}, MatchCase{"*a*b*", "xxbxxaxx", false},
        MatchCase{"?", "é", true},
        // Double star: recursive prefix and middle forms, alone and as a suffix.
        MatchCase{"**", "", true}, MatchCase{"**", "a/b", true}, MatchCase{"**/x", "x", true},
        MatchCase{"**/x", "a/b/x", true}, MatchCase{"**/x", "ax", false},
        MatchCase{"a/**/b", "a/b", true}, MatchCase{"a/**/b", "a/x/y/b", true},
        MatchCase{"a/**/b", "ab", false}, MatchCase{"a/**", "a/b/c", true},
        MatchCase{"a/**", "a", false}, MatchCase{"a**/b", "ab", false},
        MatchCase{"a**/b", "ax/b", true},
        // Braces: alternatives, empty ones, literal comma and brace outside a group.
        MatchCase{"*.{rs,toml}", "Cargo.toml", true}, MatchCase{"*.{rs,toml}", "a.md", false},
        MatchCase{"a{,b}", "a", true}, MatchCase{"a{,b}", "ab", true},
        MatchCase{"a{}b", "ab", true}, MatchCase{"a,b", "a,b", true}, MatchCase{"a}b", "a}b", true},
        MatchCase{"{**/x,y}", "p/q/x", true}, MatchCase{"{a,b}{c,d}", "bd", true},
        // Empty groups and runs of stars fold away without changing what matches.
        MatchCase{"{,}", "", true}, MatchCase{"{,}", "a", false},
        MatchCase{"*{,}*{}*z", "xyz", true}, MatchCase{"*{,}*{}*z", "xy", false},
        MatchCase{"**/**/x", "x", true}, MatchCase{"**/**/x", "a/b/x", true},
        MatchCase{"**/**/x", "ax", false}, MatchCase{"**/*.rs", "a/b.rs", true},
        MatchCase{"{,}**/x", "a/x", true}, MatchCase{"{,}**/x", "x", false},
        MatchCase{"a*{,b*}c", "abc", true}, MatchCase{"a*{,b*}c", "ac", true},
        // Classes: ranges, negation with ! and ^, a leading ], separators.
        MatchCase{"[abc]", "b", true}, MatchCase{"[abc]", "d", false},
        MatchCase{"[a-z]x", "qx", true}, MatchCase{"[!a-z]", "Q", true},
        MatchCase{"[^a-z]", "q", false}, MatchCase{"[]a]", "]", true},
        MatchCase{"[!]]", "]", false}, MatchCase{"[a-]", "-", true},
        MatchCase{"a[/]b", "a/b", true}, MatchCase{"a[!x]b", "a/b", true},
        MatchCase{"]", "]", true},
        // Backslash is a separator in the pattern, never an escape.
        MatchCase{"a\\b", "a/b", true}, MatchCase{"\\*", "/x", true},
        MatchCase{"a\\*", "a*", false}, MatchCase{"**\\x", "x", true},
        // The built-in sensitive-files glob.
        MatchCase{"**/{.env*,.ssh/**,*.key,*.pem,.git/config,.git-credentials,id_*}", ".env", true},
        MatchCase{"**/{.env*,.ssh/**,*.key,*.pem,.git/config,.git-credentials,id_*}",
                  "sub/.env.local", true},
        MatchCase{"**/{.env*,.ssh/**,*.key,*.pem,.git/config,.git-credentials,id_*}",
                  "C:/Users/u/.ssh/config", true},
        MatchCase{"**/{.env*,.ssh/**,*.key,*.pem,.git/config,.git-credentials,id_*}", ".ENV",
                  false},
        MatchCase{"**/{.env*,.ssh/**,*.key,*.pem,.git/config,.git-credentials,id_*}", "", false},
        MatchCase{"**/{.env*,.ssh/**,*.key,*.pem,.git/config,.git-credentials,id_*}", "src/main.rs",
                  false}));

// "?" takes one whole character, as "é" shows in the table, but a byte that does not form valid
// UTF-8 stands alone. In "a\xff\xfe" the "?" takes the lone \xfe. The lone \xc3 of "*\xc3" does
// not match the first byte of "é", because that byte belongs to a character.
TEST(GlobPattern, InvalidUtf8BytesMatchThemselvesOnly) {
  auto glob = GlobPattern::compile("a\xff?");
  ASSERT_TRUE(glob);
  EXPECT_TRUE(glob->matches("a\xff\xfe"));
  EXPECT_FALSE(glob->matches("a\xfe\xfe"));
  auto star = GlobPattern::compile("*\xc3");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->matches("x\xc3"));
  EXPECT_FALSE(star->matches("xé"));
}

// Each pattern must fail to compile with a message containing the fragment, and offsets count
// bytes from zero: the '[' of "src/[ab" sits at 4. "[]" is unclosed because a leading ']' is
// literal inside a class.
TEST(GlobPattern, RejectsBrokenPatterns) {
  struct Bad {
    const char* pattern;
    const char* fragment;
  };
  for (const Bad& bad :
       {Bad{"src/[ab", "unclosed character class: '[' at offset 4"},
        Bad{"[]", "unclosed character class"}, Bad{"[!", "unclosed character class"},
        Bad{"*.{rs,toml", "unclosed alternation: '{' at offset 2"},
        Bad{"{a,{b}}", "nested alternation"}, Bad{"[z-a]", "invalid range 'z-a'"}}) {
    auto glob = GlobPattern::compile(bad.pattern);
    ASSERT_FALSE(glob.has_value()) << bad.pattern;
    EXPECT_NE(glob.error().message.find(bad.fragment), std::string::npos)
        << bad.pattern << ": " << glob.error().message;
  }
}

// Patterns that make a backtracking matcher take exponential time finish at once here.
TEST(GlobPattern, ManyStarsStayLinear) {
  // Builds 30 "*a" pairs and then "*b", then matches 5000 a's without and with a final "b". The
  // test sets no time bound, so a slow matcher shows up as a hanging run.
  std::string pattern;
  for (int i = 0; i < 30; ++i) {
    pattern += "*a";
  }
  pattern += "*b";
  auto glob = GlobPattern::compile(pattern);
  ASSERT_TRUE(glob);
  std::string text(5000, 'a');
  EXPECT_FALSE(glob->matches(text));
  EXPECT_TRUE(glob->matches(text + "b"));
}

// Every alternative counts as written, empty ones included: "{a,b}{c,d,e}" gives 2 + 3 = 5, and
// "{,}{}x" gives 2 + 1 = 3. Braces inside a class, and a "}" with no group, count for nothing.
TEST(GlobPattern, CountsAlternativesAsWritten) {
  for (const auto& [pattern, count] :
       {std::pair{"*.rs", 0}, {"{a,b}{c,d,e}", 5}, {"{,}{}x", 3}, {"[{,}]", 0}, {"a,b}", 0}}) {
    auto glob = GlobPattern::compile(pattern);
    ASSERT_TRUE(glob) << pattern;
    EXPECT_EQ(glob->alternatives(), static_cast<std::size_t>(count)) << pattern;
  }
}

// Every star stays live once reached, so a pattern of many stars joined by empty groups would
// cost its length on every character of every text if they were kept.
TEST(GlobPatternHeavy, EmptyGroupsBetweenStarsCostNothing) {
  // 10,000 copies of "*{,}" make 40,000 bytes before "zzz".
  std::string pattern;
  for (int i = 0; i < 10'000; ++i) pattern += "*{,}";
  pattern += "zzz";
  // The lambda returns false if compilation fails or if any of its 20,000 matches gives the wrong
  // answer.
  const auto usage = quorvel::testing::run_measured([&] {
    auto glob = GlobPattern::compile(pattern);
    if (!glob) return false;
    bool right = true;
    for (int i = 0; i < 10'000; ++i) {
      const std::string path = "src/module" + std::to_string(i) + "/file.txt";
      right = right && !glob->matches(path) && glob->matches(path + "zzz");
    }
    return right;
  });
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->succeeded);
  usage->print("40 KB pattern");
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer instrumentation slows every run, so the time bound applies only without it.
  EXPECT_LT(usage->cpu_seconds, 2.0);
#endif
}

}  // namespace
}  // namespace quorvel::platform
