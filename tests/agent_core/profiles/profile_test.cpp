/*
 * Checks parse_profile, which turns one YAML document into a Profile or returns an error text. The
 * tests show how each field's scalar forms map to values and which inputs are refused, matched by
 * a piece of the message. They also show how aliases and nesting are bounded by counted text,
 * counted values and depth, even in keys the profile does not read. Each test builds its YAML
 * inline and reads back fields or error().
 */
#include "agent_core/profiles/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent_core {
namespace {

TEST(ProfileParse, ReadsEveryField) {
  // The block scalar `|` keeps its trailing newline, so system_prompt is "Review carefully.\n".
  // The variable level: 3 comes back as the text "3".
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
  // std::map orders its keys, so level comes before tone whatever the YAML order; allowed_tools
  // keeps the sequence order.
  EXPECT_EQ(profile->prompt_variables,
            (std::map<std::string, std::string>{{"level", "3"}, {"tone", "strict"}}));
  EXPECT_EQ(profile->allowed_tools, (std::vector<std::string>{"read_file", "grep"}));
}

TEST(ProfileParse, ScalarFormsOfTheOptionalTexts) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  // For the two optional texts, an empty value and the unquoted spellings ~, null, Null and NULL
  // give nullopt. Quoting keeps the text, so '~' gives "~". A mixed case like nUll, and true or
  // 12, stay their literal spelling.
  const std::vector<Case> cases{
      {"", std::nullopt},     {"~", std::nullopt}, {"null", std::nullopt}, {"Null", std::nullopt},
      {"NULL", std::nullopt}, {"''", ""},          {"\"\"", ""},           {"'~'", "~"},
      {"nUll", "nUll"},       {"true", "true"},    {"12", "12"},           {"\"null\"", "null"},
  };
  for (const auto& c : cases) {
    // The same value goes into both optional fields, so each case checks that both follow one
    // rule.
    auto profile = parse_profile("system_prompt: " + c.value + "\ndescription: " + c.value + "\n");
    ASSERT_TRUE(profile) << c.value << ": " << profile.error();
    EXPECT_EQ(profile->system_prompt, c.expected) << c.value;
    EXPECT_EQ(profile->description, c.expected) << c.value;
  }
}

TEST(ProfileParse, PlainTextFieldsKeepTheScalarText) {
  // Unlike the optional texts, name, tool entries and variable values keep the literal scalar, so
  // ~ stays "~" rather than becoming absent.
  auto profile =
      parse_profile("name: true\nallowed_tools: [~, null, '']\nprompt_variables: {a: ~}\n");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->name, "true");
  EXPECT_EQ(profile->allowed_tools, (std::vector<std::string>{"~", "null", ""}));
  EXPECT_EQ(profile->prompt_variables.at("a"), "~");

  // An empty value here gives the empty default, while prompt_variables: ~ is refused in Refusals.
  auto empty = parse_profile("name:\nallowed_tools:\nprompt_variables:\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->name, "");
  EXPECT_TRUE(empty->allowed_tools.empty());
  EXPECT_TRUE(empty->prompt_variables.empty());
}

TEST(ProfileParse, LaterVariableOfOneMappingWinsAndUnknownKeysAreSkipped) {
  // Unknown keys such as model are skipped even when nested or repeated. A repeated key inside
  // prompt_variables is not a duplicate-field error: the later a: 2 wins.
  auto profile = parse_profile(
      "model: {deep: [1, {x: y}]}\nprompt_variables: {a: 1, a: 2}\nmodel: again\nname: n\n");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->prompt_variables.at("a"), "2");
  EXPECT_EQ(profile->name, "n");
}

TEST(ProfileParse, AnEmptyDocumentGivesDefaults) {
  // A document marker with no content gives Profile{}, with or without a newline or an end marker.
  // An empty or comment-only text is instead refused as "no YAML document".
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
  // Each case checks only that the error contains message_part, so messages may carry positions or
  // more context.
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
  // An alias of a scalar resolves to the anchored text, so system_prompt becomes "shared".
  auto aliased = parse_profile("description: &d shared\nsystem_prompt: *d\n");
  ASSERT_TRUE(aliased) << aliased.error();
  EXPECT_EQ(aliased->system_prompt, "shared");

  // 200 nested brackets inside the skipped key model are refused, so depth is bounded in unread
  // keys too.
  const std::string deep = "model: " + std::string(200, '[') + std::string(200, ']') + "\n";
  auto nested = parse_profile(deep);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("nested too deeply"), std::string::npos) << nested.error();
}

// An anchor of a little under one MiB and `repeats` aliases of it, through either of the fields
// that copy them.
std::string profile_repeated_mebibyte(const std::string& field, int repeats) {
  // The anchor is 2^20 - 64 = 1048512 bytes. The anchor and 15 aliases are 16 copies, 16776192
  // bytes, 1024 under 16 MiB, leaving room for keys and markup. A 16th alias makes 17 copies and
  // passes the cap.
  std::string text =
      "description: &a " + std::string((std::size_t{1} << 20U) - 64, 'x') + "\n" + field + ":\n";
  for (int i = 0; i < repeats; ++i) {
    // allowed_tools gets a sequence of aliases. prompt_variables gets a mapping with distinct keys
    // k0, k1 and so on, so no key replaces another and every alias stays an entry.
    text += field == "allowed_tools" ? " - *a\n" : " k" + std::to_string(i) + ": *a\n";
  }
  return text;
}

TEST(ProfileParse, AliasesCountAsTheTextTheyRepeat) {
  for (const std::string field : {"allowed_tools", "prompt_variables"}) {
    // The anchor and fifteen repeats, with the keys, stay just under 16 MiB: still a profile.
    auto at_cap = parse_profile(profile_repeated_mebibyte(field, 15));
    ASSERT_TRUE(at_cap) << field << ": " << at_cap.error();
    // Only one of the two collections is filled for each field, so the sum is the loaded count, 15
    // either way.
    EXPECT_EQ(at_cap->allowed_tools.size() + at_cap->prompt_variables.size(), 15u) << field;
    auto past = parse_profile(profile_repeated_mebibyte(field, 16));
    ASSERT_FALSE(past) << field;
    EXPECT_EQ(past.error(), "the document expands past 16 MiB of text with its aliases") << field;
  }
}

TEST(ProfileParse, NestedAliasesCountAsEveryValueTheyStandFor) {
  // Seven levels of ten aliases each stand for ten million values, in a key the profile does
  // not even read: the tree is never expanded to find that out.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level n lists ten aliases of level n-1, so l6 stands for 10^7 values. The counted total passes
  // 1000000 without expanding the tree. Cutting before l5 keeps l0 to l4: 10 + 100 + ... + 100000
  // = 111110 values.
  for (int level = 1; level < 7; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i > 0 ? ", " : "") + below;
    text += "]\n";
  }
  auto profile = parse_profile(text);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error(), "the document expands past 1000000 values with its aliases");
  // Five levels are a hundred thousand values: fine.
  EXPECT_TRUE(parse_profile(text.substr(0, text.find("l5:"))));
}

}  // namespace
}  // namespace quorvel::agent_core
