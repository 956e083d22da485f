#include "agent_core/skills/skill_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent_core::skills {
namespace {

struct Loaded {
  std::string name;
  std::string prompt;
};

struct Case {
  std::string text;
  // Set: the file loads as this skill; unset: it fails with `error` in its message.
  std::optional<Loaded> skill;
  std::string error = {};
};

TEST(SkillParser, FilesAndWhatTheyLoadAs) {
  const std::vector<Case> cases{
      {"", Loaded{"stem", ""}},
      {" \n\t\n", Loaded{"stem", ""}},
      {"Just a prompt.\n", Loaded{"stem", "Just a prompt.\n"}},
      {"\n\n  Indented body  \n", Loaded{"stem", "Indented body  \n"}},
      {"---\n---\nBody", Loaded{"stem", "Body"}},
      {"---\nname: Review\n---\n\nCheck {{file}}.\n", Loaded{"Review", "Check {{file}}.\n"}},
      {"---\r\nname: crlf\r\n---\r\nBody\r\n", Loaded{"crlf", "Body\r\n"}},
      {"---\nname: \"\"\n---\nx", Loaded{"stem", "x"}},
      {"---\nname:\n---\nx", Loaded{"stem", "x"}},
      {"---\nname: 42\n---\nx", Loaded{"42", "x"}},
      {"---\nname: ~\n---\nx", Loaded{"~", "x"}},
      // The closing marker is a plain search: three dashes in a value end the front matter.
      {"---\ndescription: a---b\n", Loaded{"stem", "b\n"}},
      // An opening run of four dashes leaves one dash for the YAML, which reads it as a list.
      {"----\n- a\n---\n", std::nullopt, "expected struct SkillFrontmatter, found a sequence"},
      // A byte-order mark is not white space: no front matter, the whole text is the prompt.
      {"\xEF\xBB\xBF---\nname: x\n---\nBody",
       Loaded{"stem", "\xEF\xBB\xBF---\nname: x\n---\nBody"}},
      {"---\n# only a comment\n---\nBody", Loaded{"stem", "Body"}},
      {"---\ntags: [a, b]\nextra: {k: v}\n---\nBody", Loaded{"stem", "Body"}},
      {"---\ndescription: ~\ntype: null\nwhen_to_use:\n---\nx", Loaded{"stem", "x"}},
      {"---\ndescription: 7\ntype: tool\nwhen_to_use: \"always\"\n---\nx", Loaded{"stem", "x"}},
      {"---\ndisable_model_invocation: True\n---\nx", Loaded{"stem", "x"}},
      {"---\ndisable_model_invocation: FALSE\n---\nx", Loaded{"stem", "x"}},
      {"---\ndisable_model_invocation: ~\n---\nx", Loaded{"stem", "x"}},
      // Only the YAML 1.2 booleans, and only unquoted.
      {"---\ndisable_model_invocation: yes\n---\nx", std::nullopt,
       "skill YAML frontmatter: `disable_model_invocation`: expected a boolean (true or false), "
       "found a scalar \"yes\" at line 1 column 27"},
      {"---\ndisable_model_invocation: on\n---\nx", std::nullopt, "found a scalar \"on\""},
      {"---\ndisable_model_invocation: 1\n---\nx", std::nullopt, "found a scalar \"1\""},
      {"---\ndisable_model_invocation: \"true\"\n---\nx", std::nullopt, "found a scalar \"true\""},
      {"---\nname: a\nname: b\n---\nx", std::nullopt,
       "skill YAML frontmatter: duplicate field `name` at line 2 column 1"},
      {"---\nname: [a]\n---\nx", std::nullopt, "`name`: expected a text, found a sequence"},
      {"---\ndescription: {a: 1}\n---\nx", std::nullopt,
       "`description`: expected a text, found a mapping"},
      {"---\njust text\n---\nx", std::nullopt, "expected struct SkillFrontmatter, found a scalar"},
      {"---\nname: [unclosed\n---\nx", std::nullopt, "skill YAML frontmatter: "},
      // A second document would need a marker of its own, which ends the front matter.
      {"---\na: 1\n...\nb: 2\n---\nx", std::nullopt, "skill YAML frontmatter: did not find"},
      {"---\nname: x\n", std::nullopt, "skill frontmatter is missing closing ---"},
      // A horizontal rule opening a plain Markdown file without a second one.
      {"---\n\n# Heading\n", std::nullopt, "skill frontmatter is missing closing ---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_skill("stem", c.text);
    if (c.skill) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(parsed->name, c.skill->name);
      EXPECT_EQ(parsed->prompt, c.skill->prompt);
    } else {
      ASSERT_FALSE(parsed) << parsed->name;
      EXPECT_EQ(parsed.error().kind(), AgentError::Kind::Config);
      EXPECT_NE(parsed.error().display().find(c.error), std::string::npos)
          << parsed.error().display();
    }
  }
}

TEST(SkillParser, WithoutANameOrFallbackTheSkillHasNoName) {
  auto parsed = parse_skill(std::nullopt, "---\nname: \"\"\n---\nx");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(), "Configuration error: skill is missing a name");
  EXPECT_EQ(parse_skill(std::nullopt, "---\nname: given\n---\nx")->name, "given");
}

TEST(SkillParser, AFrontMatterIsBoundAsItReadsWithItsAliasesExpanded) {
  // Nothing reads these keys, but the document is bounded before anyone could.
  std::string text =
      "---\nname: bomb\nbody: &a " + std::string(std::size_t{1} << 20U, 'x') + "\ncopies: [";
  for (int i = 0; i < 16; ++i) text += (i > 0 ? ", *a" : "*a");
  text += "]\n---\nPrompt.\n";
  auto skill = parse_skill("stem", text);
  ASSERT_FALSE(skill);
  EXPECT_EQ(skill.error().text(),
            "skill YAML frontmatter: the document expands past 16 MiB of text with its aliases");
}

}  // namespace
}  // namespace quorvel::agent_core::skills
