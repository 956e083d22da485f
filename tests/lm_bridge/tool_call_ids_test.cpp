/*
 * Checks the tool call id helpers by their results. clean_tool_call_id keeps letters, digits, '_'
 * and '-' and cuts the result to 64 characters. truncate_chars counts characters, not bytes.
 * sanitize_tool_call_ids cleans a list and makes repeated ids unique, and
 * normalize_tool_call_arguments turns blank arguments into an empty JSON object.
 */
#include "lm_bridge/tool_call_ids.h"

#include <gtest/gtest.h>

namespace quorvel::lm_bridge {
namespace {

TEST(ToolCallIdsTest, FilterAndCut) {
  // The dots and the colon are removed, not replaced.
  EXPECT_EQ(clean_tool_call_id("functions.read_file:0"), "functionsread_file0");
  EXPECT_EQ(clean_tool_call_id("call_9f-A"), "call_9f-A");
  // The two bytes between "ab" and "c" are dropped; an id made only of such bytes cleans to empty.
  EXPECT_EQ(clean_tool_call_id("ab\xC2\xB7"
                               "c"),
            "abc");
  EXPECT_EQ(clean_tool_call_id("\xE8\xB0\x83\xE7\x94\xA8"), "");
  // Seventy characters are cut to the first 64, and an id of exactly 64 is left whole.
  EXPECT_EQ(clean_tool_call_id(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(clean_tool_call_id(std::string(64, 'b')), std::string(64, 'b'));
  // The six bytes before "x" count as the two characters kept, so only the "x" is dropped.
  EXPECT_EQ(truncate_chars("\xE4\xBD\xA0\xE5\xA5\xBD"
                           "x",
                           2),
            "\xE4\xBD\xA0\xE5\xA5\xBD");
}

TEST(ToolCallIdsTest, SanitizeMakesIdsUnique) {
  using Ids = std::vector<std::string>;
  struct Case {
    Ids in;
    Ids out;
  };
  const std::string long_id(64, 'z');
  // A repeat takes the lowest free "_N" suffix and skips names already in the list, so the third
  // "x" meets the earlier "x_1" and becomes "x_1_1". The suffix is added after the 64-character
  // cut and may run past 64. Ids that clean to empty become "" and "_1".
  const std::vector<Case> cases = {
      {{"a", "a", "a"}, {"a", "a_1", "a_2"}},
      {{"a_1", "a", "a"}, {"a_1", "a", "a_2"}},
      {{"x", "x", "x_1"}, {"x", "x_1", "x_1_1"}},
      {{"a.b", "ab"}, {"ab", "ab_1"}},
      {{long_id + "1", long_id + "2"}, {long_id, long_id + "_1"}},
      {{"\xE8\xB0\x83", "\xE7\x94\xA8"}, {"", "_1"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_tool_call_ids(c.in), c.out);
  }
}

TEST(ToolCallIdsTest, BlankArgumentsBecomeEmptyObject) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Only blank text, including a multi-byte blank, becomes "{}". Other text passes unchanged, even
  // with surrounding spaces, and so does a missing value.
  const std::vector<Case> cases = {
      {"", "{}"},       {" \t\r\n", "{}"},          {"\xE3\x80\x80", "{}"},
      {" {} ", " {} "}, {"{\"a\":1}", "{\"a\":1}"}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    conversation::ToolCall call;
    call.arguments = c.in;
    EXPECT_EQ(normalize_tool_call_arguments(call).arguments, c.out);
  }
}

}  // namespace
}  // namespace quorvel::lm_bridge
