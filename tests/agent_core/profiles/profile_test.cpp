#include "agent_core/profiles/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent_core {
namespace {

TEST(ProfileParse, ReadsEveryField) {
  auto profile = parse_profile(R"(name: reviewer
extends: coder
description: Reviews code
system_prompt: |
  Review carefully.
prompt_variables:
  tone: strict
  level: 3
allowed_tools: [read_file, grep]
)");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->name, "reviewer");
  EXPECT_EQ(profile->extends, "coder");
  EXPECT_EQ(profile->description, "Reviews code");
  EXPECT_EQ(profile->system_prompt, "Review carefully.\n");
  EXPECT_EQ(profile->prompt_variables,
            (std::map<std::string, std::string>{{"level", "3"}, {"tone", "strict"}}));
  EXPECT_EQ(profile->allowed_tools, (std::vector<std::string>{"read_file", "grep"}));
}

TEST(ProfileParse, ScalarFormsOfTheOptionalTexts) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"", std::nullopt},     {"~", std::nullopt}, {"null", std::nullopt}, {"Null", std::nullopt},
      {"NULL", std::nullopt}, {"''", ""},          {"\"\"", ""},           {"'~'", "~"},
      {"nUll", "nUll"},       {"true", "true"},    {"12", "12"},           {"\"null\"", "null"},
  };
  for (const auto& c : cases) {
    auto profile = parse_profile("system_prompt: " + c.value + "\ndescription: " + c.value + "\n");
    ASSERT_TRUE(profile) << c.value << ": " << profile.error();
    EXPECT_EQ(profile->system_prompt, c.expected) << c.value;
    EXPECT_EQ(profile->description, c.expected) << c.value;
  }
}

TEST(ProfileParse, PlainTextFieldsKeepTheScalarText) {
  auto profile =
      parse_profile("name: true\nallowed_tools: [~, null, '']\nprompt_variables: {a: ~}\n");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->name, "true");
  EXPECT_EQ(profile->allowed_tools, (std::vector<std::string>{"~", "null", ""}));
  EXPECT_EQ(profile->prompt_variables.at("a"), "~");

  auto empty = parse_profile("name:\nallowed_tools:\nprompt_variables:\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->name, "");
  EXPECT_TRUE(empty->allowed_tools.empty());
  EXPECT_TRUE(empty->prompt_variables.empty());
}

TEST(ProfileParse, LaterVariableOfOneMappingWinsAndUnknownKeysAreSkipped) {
  auto profile = parse_profile(
      "model: {deep: [1, {x: y}]}\nprompt_variables: {a: 1, a: 2}\nmodel: again\nname: n\n");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->prompt_variables.at("a"), "2");
  EXPECT_EQ(profile->name, "n");
}

TEST(ProfileParse, AnEmptyDocumentGivesDefaults) {
  for (const char* text : {"---\n", "---", "--- \n...\n"}) {
    auto profile = parse_profile(text);
    ASSERT_TRUE(profile) << text << ": " << profile.error();
    EXPECT_EQ(*profile, Profile{}) << text;
  }
}

TEST(ProfileParse, Refusals) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  const std::vector<Case> cases{
      {"", "no YAML document"},
      {"   \n\n", "no YAML document"},
      {"# only a comment\n", "no YAML document"},
      {"name: a\n---\nname: b\n", "second"},
      {"- a\n- b\n", "found a sequence"},
      {"just text\n", "found a scalar"},
      {"~\n", "found a scalar"},
      {"name: a\nname: b\n", "duplicate field `name`"},
      {"system_prompt: x\nsystem_prompt: ~\n", "duplicate field `system_prompt`"},
      {"prompt_variables: ~\n", "`prompt_variables`"},
      {"prompt_variables: null\n", "`prompt_variables`"},
      {"prompt_variables: [a]\n", "`prompt_variables`"},
      {"prompt_variables: {a: [1]}\n", "`prompt_variables`"},
      {"allowed_tools: read_file\n", "`allowed_tools`"},
      {"allowed_tools: [[a]]\n", "`allowed_tools`"},
      {"name: [a]\n", "`name`"},
      {"extends: {a: b}\n", "`extends`"},
      {"name: 'unterminated\n", "line"},
      {"name: *nowhere\n", "anchor"},
  };
  for (const auto& c : cases) {
    auto profile = parse_profile(c.text);
    ASSERT_FALSE(profile) << c.text;
    EXPECT_NE(profile.error().find(c.message_part), std::string::npos)
        << c.text << " -> " << profile.error();
  }
}

TEST(ProfileParse, AliasesAndDeepNestingAreBounded) {
  auto aliased = parse_profile("description: &d shared\nsystem_prompt: *d\n");
  ASSERT_TRUE(aliased) << aliased.error();
  EXPECT_EQ(aliased->system_prompt, "shared");

  const std::string deep = "model: " + std::string(200, '[') + std::string(200, ']') + "\n";
  auto nested = parse_profile(deep);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("nested too deeply"), std::string::npos) << nested.error();
}

}  // namespace
}  // namespace quorvel::agent_core
