/*
 * Checks the helpers that shape a conversation into a model request: media parts turned into text,
 * tool lists filtered by name and visibility, streamed tool calls gathered by index, calls split
 * by id, catalog entries, and goal tools removed by name. Small helpers build tools with a fixed
 * description and an empty schema, and turn tool lists into reference lists, or into names for
 * comparison.
 */
#include "agent_core/context/collection_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_core/context/context_fixture.h"

namespace quorvel::agent_core {
namespace {

using namespace testing;
using conversation::Tool;

Tool tool(std::string name) {
  return Tool::make(name, "d", nlohmann::json::object());
}

// The wrappers refer to elements of tools, so the caller's vector must outlive the result.
std::vector<std::reference_wrapper<const Tool>> refs(const std::vector<Tool>& tools) {
  return {tools.begin(), tools.end()};
}

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(LlmRequestCollect, MediaPartsBecomeText) {
  Message u = user("look");
  u.content.push_back(ContentPart::image_url("https://x/i.png", "img1"));
  Message t = result("1", "r");
  t.content.push_back(ContentPart::audio_url("https://x/a.mp3"));
  t.content.push_back(ContentPart::video_url("https://x/v.mp4"));
  Message plain = calls({"X"}, "text");
  plain.content.push_back(ContentPart::think("why"));

  // Image, audio and video parts become text parts such as "[Image: url]" in the same place, the
  // image's second argument does not appear in the text, and a message with only text and think
  // parts passes through unchanged.
  const auto out = llm_request_collect({u, t, plain});
  Message u2 = user("look");
  u2.content.push_back(ContentPart::text("[Image: https://x/i.png]"));
  Message t2 = result("1", "r");
  t2.content.push_back(ContentPart::text("[Audio: https://x/a.mp3]"));
  t2.content.push_back(ContentPart::text("[Video: https://x/v.mp4]"));
  EXPECT_EQ(out, (std::vector<Message>{u2, t2, plain}));
  EXPECT_TRUE(llm_request_collect({}).empty());
}

TEST(OfferedToolsCollect, LeavesOutSelectToolsAndHiddenGoalTools) {
  const std::vector<Tool> tools = {tool("read_file"),     tool("select_tools"),
                                   tool("select_tools2"), tool("Select_Tools"),
                                   tool("create_goal"),   tool("get_goal")};
  // Only the exact name "select_tools" is always left out; case or suffix variants stay. The
  // visibility callback hides get_goal, while an empty callback hides nothing.
  const ToolVisibility no_goal = [](std::string_view name) { return name != "get_goal"; };
  EXPECT_EQ(
      names(offered_tools_collect(refs(tools), no_goal)),
      (std::vector<std::string>{"read_file", "select_tools2", "Select_Tools", "create_goal"}));
  EXPECT_EQ(names(offered_tools_collect(refs(tools), {})),
            (std::vector<std::string>{"read_file", "select_tools2", "Select_Tools", "create_goal",
                                      "get_goal"}));
}

TEST(StreamToolCallsCollect, TakesEachIndexOnceInListOrder) {
  const auto key = [](const nlohmann::json& index) { return *lm_bridge::stream_index_key(index); };
  ToolCallAccumulation calls;
  // An integer index and a floating one are separate keys here (0 and 0.0, 1 and 1.0), but -0.0
  // and 0.0 share one key, so "z" goes under the same key that 0.0 later names.
  calls[key(0)] = call("a", "x", std::string("  "));
  calls[key(1)] = call("b", "x", std::string(""));
  calls[key(1.0)] = call("f", "x", std::string(" {} "));
  calls[key(-0.0)] = call("z", "x", std::nullopt);
  // The list is walked in order: key(0) takes "a", key(1) takes "b", the second key(0) finds
  // nothing because taken entries leave the map, key(2) has no entry, and key(0.0) takes "z".
  const auto out = stream_tool_calls_collect({key(0), key(1), key(0), key(2), key(0.0)}, calls);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], call("a", "x", std::string("{}")));
  // Blank or empty arguments become "{}", while arguments that were never set stay unset.
  EXPECT_EQ(out[1], call("b", "x", std::string("{}")));
  EXPECT_EQ(out[2], call("z", "x", std::nullopt));  // -0.0 and 0.0 are one index
  ASSERT_EQ(calls.size(), 1u);                      // 1.0 was not listed
  EXPECT_EQ(calls.begin()->second.arguments, " {} ");
  EXPECT_EQ(tool_calls_map(out), (std::vector<std::string>{"a", "b", "z"}));
}

TEST(ToolCallsPartitionById, FirstOccurrenceWins) {
  IdSet seen;
  // New ids go to the first list and are added to seen; an id already in seen, from before or
  // earlier in the same list, goes to repeats.
  auto [first, repeats] = tool_calls_partition_by_id({call("a"), call("b"), call("a")}, seen);
  EXPECT_EQ(first, (std::vector<ToolCall>{call("a"), call("b")}));
  EXPECT_EQ(repeats, std::vector<ToolCall>{call("a")});
  EXPECT_EQ(seen, (IdSet{"a", "b"}));

  IdSet with_b = {"b"};
  auto [first2, repeats2] = tool_calls_partition_by_id({call("a"), call("b"), call("a")}, with_b);
  EXPECT_EQ(first2, std::vector<ToolCall>{call("a")});
  EXPECT_EQ(repeats2, (std::vector<ToolCall>{call("b"), call("a")}));
}

TEST(CatalogEntriesCollect, NamesOnlyInTheFirstSet) {
  const std::set<std::string, std::less<>> a = {"c", "a", "b"};
  const std::map<std::string, std::string, std::less<>> descriptions = {{"a", "about a"}};
  // The result holds the names in the first set but not in the second, in sorted order, each
  // paired with its description or an empty one.
  EXPECT_EQ(catalog_entries_collect(a, {"b"}, descriptions),
            (std::vector<std::pair<std::string, std::string>>{{"a", "about a"}, {"c", ""}}));
  EXPECT_TRUE(catalog_entries_collect(a, a, descriptions).empty());
}

TEST(ToolNamesWithoutGoalUpdates, OnlyExactNamesDisappear) {
  const std::vector<Tool> tools = {tool("create_goal"),      tool("update_goal"),
                                   tool("Update_goal"),      tool("set_goal_budget"),
                                   tool("set_goal_budgets"), tool("get_goal")};
  // With the flag false only the exact names "update_goal" and "set_goal_budget" are removed; with
  // it true every name stays.
  EXPECT_EQ(
      tool_names_without_goal_updates(refs(tools), false),
      (std::vector<std::string>{"create_goal", "Update_goal", "set_goal_budgets", "get_goal"}));
  EXPECT_EQ(tool_names_without_goal_updates(refs(tools), true).size(), tools.size());
}

}  // namespace
}  // namespace quorvel::agent_core
