#include "lm_bridge/non_streamed.h"

#include <gtest/gtest.h>

namespace quorvel::lm_bridge {
namespace {

using conversation::FinishReason;
using conversation::ToolCallKind;

ChatStream reply(const std::string& json) {
  auto parsed = parse_openai_response(json);
  EXPECT_TRUE(parsed) << json;
  return response_to_events(std::move(*parsed));
}

std::vector<StreamEvent> events_of(ChatStream& stream) {
  std::vector<StreamEvent> out;
  while (auto item = stream.next()) {
    EXPECT_TRUE(*item);
    out.push_back(std::move(**item));
  }
  return out;
}

TEST(NonStreamedTest, TextOnly) {
  auto stream = reply(R"({"id":"r1","choices":[{"message":{"role":"assistant","content":"hi"},
      "finish_reason":"stop"}]})");
  auto events = events_of(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].get_if<StreamEvent::Content>()->part.as_text(), "hi");
  EXPECT_EQ(stream.response_id, "r1");
  EXPECT_EQ(stream.finish_reason, FinishReason::Stop);
  EXPECT_EQ(stream.finish_reason_text, "stop");
  EXPECT_EQ(usage_to_json(*stream.usage),
            R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})");
}

TEST(NonStreamedTest, ReasoningThenToolCalls) {
  auto stream = reply(R"({"id":"r","choices":[{"finish_reason":"tool_calls","message":{
      "role":"assistant","content":"","reasoning_content":"think",
      "tool_calls":[{"id":"call:1","type":"function","function":{"name":"a","arguments":""}},
                    {"id":"x","type":"builtin_function","function":{"name":"$web_search","arguments":"{}"}}]}},
      {"message":{"role":"assistant","content":"ignored"}}]})");
  auto events = events_of(stream);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(*events[0].get_if<StreamEvent::Content>()->part.as_think(), "think");
  const auto& first = events[1].get_if<StreamEvent::ToolCallDelta>()->call;
  EXPECT_EQ(first.id, "call1");
  EXPECT_EQ(first.type, ToolCallKind::Function);
  EXPECT_EQ(first.arguments, "");
  EXPECT_EQ(first.index, std::nullopt);
  EXPECT_EQ(events[2].get_if<StreamEvent::ToolCallDelta>()->call.type,
            ToolCallKind::BuiltinFunction);
  EXPECT_EQ(stream.finish_reason, FinishReason::ToolCalls);
}

TEST(NonStreamedTest, ContentThatIsNoStringGivesNoText) {
  auto stream = reply(R"({"id":"r","choices":[{"message":{"role":"assistant",
      "content":[{"type":"text","text":"a"}]}}]})");
  EXPECT_TRUE(events_of(stream).empty());
}

TEST(NonStreamedTest, UsageChoice) {
  auto choice_wins = reply(R"({"id":"r","usage":{"total_tokens":1},
      "choices":[{"message":{"role":"a"},"usage":{"total_tokens":2}}]})");
  EXPECT_EQ(choice_wins.usage->total_tokens, 2u);
  auto top_level =
      reply(R"({"id":"r","usage":{"total_tokens":1},"choices":[{"message":{"role":"a"}}]})");
  EXPECT_EQ(top_level.usage->total_tokens, 1u);
  auto no_choice = reply(R"({"id":"r","usage":{"total_tokens":1},"choices":[]})");
  EXPECT_EQ(no_choice.usage, std::nullopt);
  EXPECT_EQ(no_choice.finish_reason_text, std::nullopt);
  EXPECT_EQ(no_choice.response_id, "r");
  EXPECT_EQ(no_choice.next(), std::nullopt);
}

TEST(NonStreamedTest, UnknownFinishReasonKeepsText) {
  auto stream = reply(R"({"id":"r","choices":[{"message":{"role":"a"},"finish_reason":"odd"}]})");
  EXPECT_EQ(stream.finish_reason, std::nullopt);
  EXPECT_EQ(stream.finish_reason_text, "odd");
}

TEST(NonStreamedTest, IdCleaning) {
  auto stream = reply(R"({"id":"r","choices":[{"message":{"role":"a","tool_calls":[
      {"id":"\u8c03\u7528","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})");
  auto events = events_of(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get_if<StreamEvent::ToolCallDelta>()->call.id, "");
}

}  // namespace
}  // namespace quorvel::lm_bridge
