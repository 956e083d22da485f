#include "platform/walker/ignore_rules.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

struct Case {
  const char* rules;
  const char* path;
  bool is_dir;
  IgnoreMatch expected;
};

TEST(IgnoreRules, MatchesLikeGitignore) {
  using enum IgnoreMatch;
  const Case cases[] = {
      // A name without a slash matches at any depth; "*" stops at "/".
      {"*.o", "a/b/c.o", false, Ignore},
      {"*.o", "c.o.txt", false, None},
      {"src/*.o", "src/a/b.o", false, None},
      {"src/*.o", "src/b.o", false, Ignore},
      // A leading or middle slash anchors to the file's folder.
      {"/build", "build", true, Ignore},
      {"/build", "x/build", true, None},
      {"doc/out", "doc/out", false, Ignore},
      {"doc/out", "x/doc/out", false, None},
      // A trailing slash is for folders only.
      {"tmp/", "tmp", true, Ignore},
      {"tmp/", "tmp", false, None},
      {"tmp/", "a/tmp", true, Ignore},
      // Double stars.
      {"**/gen", "a/b/gen", false, Ignore},
      {"a/**/b", "a/b", false, Ignore},
      {"a/**/b", "a/x/y/b", false, Ignore},
      {"out/**", "out", true, None},
      {"out/**", "out/x/y", false, Ignore},
      // Later lines win; "!" re-includes.
      {"*.log\n!keep.log", "keep.log", false, Whitelist},
      {"!keep.log\n*.log", "keep.log", false, Ignore},
      // Comments, escapes and trailing blanks.
      {"#x", "#x", false, None},
      {"\\#x", "#x", false, Ignore},
      {"\\!x", "!x", false, Ignore},
      {"name   ", "name", false, Ignore},
      {"name\\ ", "name ", false, Ignore},
      {"a\\*b", "a*b", false, Ignore},
      {"a\\*b", "axb", false, None},
      {"crlf\r\n", "crlf", false, Ignore},
      // Classes.
      {"f[0-9].txt", "f7.txt", false, Ignore},
      {"f[!0-9].txt", "f7.txt", false, None},
      {"f[!0-9].txt", "fa.txt", false, Ignore},
      {"f?.txt", "f/.txt", false, None},
      {"f?.txt", "fé.txt", false, Ignore},
      // A line that does not compile is dropped, the others stay.
      {"[abc\nz", "z", false, Ignore},
      {"[abc\nz", "[abc", false, None},
      // Case-sensitive.
      {"README", "readme", false, None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, c.is_dir), c.expected)
        << "rules '" << c.rules << "' path '" << c.path << "'";
  }
}

TEST(IgnoreRules, ManyStarsStayFast) {
  const IgnoreRules rules = IgnoreRules::parse("*a*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_EQ(rules.match(std::string(200, 'a'), false), IgnoreMatch::None);
}

}  // namespace
}  // namespace quorvel::platform
