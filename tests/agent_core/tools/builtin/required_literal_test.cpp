#include "agent_core/tools/builtin/required_literal.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::agent_core {
namespace {

// For each branch, the runs it may give: each of them is in every match of the branch. A wrong
// run (one some match lacks) would make the grep tool miss lines.
struct Case {
  const char* pattern;
  std::vector<std::set<std::string>> allowed;  // empty: nothing may be claimed
};

TEST(RequiredLiteral, OnlyRunsEveryMatchHolds) {
  const Case cases[] = {
      {"", {}},
      {"hello", {{"hello"}}},
      {"TODO: \\w+ the", {{"TODO: ", " the"}}},
      // A repeated or optional piece is taken back from the run.
      {"ab*c", {{"a", "c"}}},
      {"ab+c", {{"a", "c"}}},
      {"ab?c", {{"a", "c"}}},
      {"ab{2}c", {{"a", "c"}}},
      {"ab{2,}?c", {{"a", "c"}}},
      {"x{2,3}", {}},
      {"aé*", {{"a"}}},
      {"é+x", {{"x"}}},
      {"a.c", {{"a", "c"}}},
      {"^foo$", {{"foo"}}},
      {"\\bfoo\\b", {{"foo"}}},
      {"a\\.b", {{"a.b"}}},
      {"abc\\d", {{"abc"}}},
      {"a\\nb", {{"a", "b"}}},
      // Escapes with arguments are skipped whole.
      {"\\x{41}bc", {{"bc"}}},
      {"\\x41bc", {{"bc"}}},
      {"\\101bc", {{"bc"}}},
      {"\\pLbc", {{"bc"}}},
      {"\\p{Greek}bc", {{"bc"}}},
      {"a\\Qb|c\\E", {}},
      // Classes, with the members RE2 reads as such.
      {"[]x]yz", {{"yz"}}},
      {"[^]x]yz", {{"yz"}}},
      {"[[:alpha:]]yz", {{"yz"}}},
      {"[[:alpha:]x]+yz", {{"yz"}}},
      {"[a(]bc", {{"bc"}}},
      // Groups are passed over, with what is inside them.
      {"(foo)bar", {{"bar"}}},
      {"(a|b)cd", {{"cd"}}},
      {"(?P<name>x)yz", {{"yz"}}},
      {"(a[)]b)cd", {{"cd"}}},
      // One run per branch at the top, or none.
      {"foo|bar", {{"foo"}, {"bar"}}},
      {"foo|[a-z]+", {}},
      // Case folding makes every byte run uncertain.
      {"(?i)foo", {}},
      {"foo(?i)bar", {}},
      {"(?i:foo)bar", {{"bar"}}},
      {"(?s)foo", {{"foo"}}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> literals = required_literals(c.pattern);
    ASSERT_EQ(literals.size(), c.allowed.size()) << c.pattern;
    for (std::size_t i = 0; i < literals.size(); ++i) {
      EXPECT_TRUE(c.allowed[i].contains(literals[i])) << c.pattern << " gave " << literals[i];
    }
  }
}

}  // namespace
}  // namespace quorvel::agent_core
