/*
 * Checks the JSON that build_chat_body, tool_to_openai with write_openai_tool, and
 * to_openai_messages with write_openai_message produce, by comparing whole dump() strings.
 * nlohmann::json objects keep their keys sorted, so the expected strings list members
 * alphabetically whatever order the code set them in, and the tests pin that order too. The table
 * tests open a SCOPED_TRACE per row, so a failing row names itself. The last test checks which
 * parts message_text and content_text_parts count as text.
 */
#include "lm_bridge/request_body.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lm_bridge/content_text.h"
#include "lm_bridge/openai_messages.h"

namespace quorvel::lm_bridge {
namespace {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;
using conversation::Tool;
using conversation::ToolCall;
using conversation::ToolCallKind;
using nlohmann::json;

// One user message whose wire form is kHiMessages; the expected bodies splice that fragment in
// beside the other members.
const std::vector<Message> kHi = {Message::text(Role::User, "hi")};
constexpr std::string_view kHiMessages = R"("messages":[{"content":"hi","role":"user"}])";

// Builds a body for model "m" with no system text and the kHi messages, so each case varies only
// the settings, the extra members and the tools.
std::string body_text(const ChatSettings& settings, const json& extra = json::object(),
                      const std::vector<Tool>& tools = {}) {
  return build_chat_body("m", std::nullopt, tools, kHi, settings, extra).dump();
}

TEST(ChatBody, TopLevelMembersFollowTheSettings) {
  struct Case {
    std::string_view name;
    ChatSettings settings;
    json extra;
    std::string expected;
  };
  // Starts from default ChatSettings and applies one change, so each row shows only the fields it
  // sets.
  auto with = [](auto change) {
    ChatSettings s;
    change(s);
    return s;
  };
  const std::string hi(kHiMessages);
  // Rows show that stream true adds stream_options.include_usage, that max_tokens is sent as
  // max_completion_tokens, and that NaN becomes null. They also show that an extra object
  // overrides and adds top-level members, model included, while a string or array extra is
  // dropped.
  const Case cases[] = {
      {"plain", {}, json::object(), "{" + hi + R"(,"model":"m","stream":false})"},
      {"streaming adds stream_options", with([](auto& s) { s.stream = true; }), json::object(),
       "{" + hi + R"(,"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {"max_tokens alone", with([](auto& s) { s.max_tokens = 100; }), json::object(),
       R"({"max_completion_tokens":100,)" + hi + R"(,"model":"m","stream":false})"},
      {"max_completion_tokens wins", with([](auto& s) {
         // With both limits set, the body carries max_completion_tokens 50 and the 100 from
         // max_tokens is gone.
         s.max_tokens = 100;
         s.max_completion_tokens = 50;
       }),
       json::object(), R"({"max_completion_tokens":50,)" + hi + R"(,"model":"m","stream":false})"},
      {"sampling values widened from float", with([](auto& s) {
         // 0.7f widened to double is 0.699999988079071, which is what dump() prints; 1.0f and 0.5f
         // are exact and print as 1.0 and 0.5.
         s.temperature = 0.7f;
         s.top_p = 1.0f;
         s.do_sample = false;
       }),
       json::object(),
       R"({"do_sample":false,)" + hi +
           R"(,"model":"m","stream":false,"temperature":0.699999988079071,"top_p":1.0})"},
      {"temperature 0.5", with([](auto& s) { s.temperature = 0.5f; }), json::object(),
       "{" + hi + R"(,"model":"m","stream":false,"temperature":0.5})"},
      {"not finite is null", with([](auto& s) { s.temperature = NAN; }), json::object(),
       "{" + hi + R"(,"model":"m","stream":false,"temperature":null})"},
      {"settings the common body never reads", with([](auto& s) {
         // None of these four settings reaches the common body, so the expected text equals the
         // plain case.
         s.prompt_cache_key = "k";
         s.reasoning_effort = "high";
         s.thinking = ThinkingMode::Enabled;
         s.thinking_keep = true;
       }),
       json::object(), "{" + hi + R"(,"model":"m","stream":false})"},
      {"extra replaces and adds", with([](auto& s) { s.max_tokens = 100; }),
       json{{"max_completion_tokens", 7}, {"zeta", 1}, {"model", "x"}},
       R"({"max_completion_tokens":7,)" + hi + R"(,"model":"x","stream":false,"zeta":1})"},
      {"extra string ignored", {}, json("x"), "{" + hi + R"(,"model":"m","stream":false})"},
      {"extra array ignored", {}, json::array({1}), "{" + hi + R"(,"model":"m","stream":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_text(c.settings, c.extra), c.expected);
  }
}

TEST(ChatBody, ToolsAddToolChoiceAndSchemasAreWrittenInKeyOrder) {
  // Properties are inserted as b then a, yet the expected text has a before b, because the json
  // object sorts its keys.
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = {{"b", {{"type", "string"}}}, {"a", {{"type", "integer"}}}};
  schema["required"] = json::array({"b"});
  // The "$web_search" tool's description "ignored" and its parameters never appear; it goes out as
  // a builtin_function carrying only its name.
  const std::vector<Tool> tools = {Tool::make("read", "Reads.", schema),
                                   Tool::make("$web_search", "ignored", json::object())};
  // With a non-empty tool list the body also gains "tool_choice":"auto", which the plain case
  // without tools lacks.
  EXPECT_EQ(
      body_text({}, json::object(), tools),
      "{" + std::string(kHiMessages) +
          R"(,"model":"m","stream":false,"tool_choice":"auto","tools":[)"
          R"({"function":{"description":"Reads.","name":"read","parameters":{"properties":)"
          R"({"a":{"type":"integer"},"b":{"type":"string"}},"required":["b"],"type":"object"}},)"
          R"("type":"function"},)"
          R"({"function":{"name":"$web_search"},"type":"builtin_function"}]})");
}

TEST(OpenAiTools, ProviderToolsByLeadingDollar) {
  struct Case {
    Tool tool;
    std::string expected;
  };
  // Only a leading '$' makes a builtin. "$" alone qualifies and "x$" does not. An empty name stays
  // a function whose null parameters are still written as null.
  const Case cases[] = {
      {Tool::make("$", "d", json::object()),
       R"({"function":{"name":"$"},"type":"builtin_function"})"},
      {Tool::make("", "", json(nullptr)),
       R"({"function":{"description":"","name":"","parameters":null},"type":"function"})"},
      {Tool::make("x$", "", json::object()),
       R"({"function":{"description":"","name":"x$","parameters":{}},"type":"function"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool.name);
    EXPECT_EQ(write_openai_tool(tool_to_openai(c.tool)).dump(), c.expected);
  }
}

// Builds a message from raw parts instead of Message::text, so multi-part and empty content can be
// tested.
Message with_parts(Role role, std::vector<ContentPart> parts) {
  Message m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}

TEST(OpenAiMessages, MessagesOnTheWire) {
  struct Case {
    std::string_view name;
    Message message;
    std::string expected;
  };
  // The two trailing json fields of read_call do not appear in its expected wire form.
  ToolCall read_call{"c1",   ToolCallKind::Function, "read", R"({"path":"a"})", json{{"x", 1}},
                     json(0)};
  // bare_call has no arguments, yet its wire form still carries "arguments":"".
  ToolCall bare_call{"c2", ToolCallKind::BuiltinFunction, "$web_search", std::nullopt, {}, {}};
  // Only think parts: the wire message gets reasoning_content "ab", joined with no separator, and
  // no content member.
  Message calls = with_parts(Role::Assistant, {ContentPart::think("a"), ContentPart::think("b")});
  calls.tool_calls = {read_call, bare_call};
  Message hidden = Message::text(Role::User, "still sent");
  hidden.hidden = true;
  Message carrying = Message::text(Role::User, "t");
  carrying.tools = {Tool::make("$web_search", "", json::object())};
  // A single text part is sent as a plain string, and any other mix as an array of typed parts
  // with part ids dropped. reasoning_content appears even when empty, the hidden flag is not
  // consulted, and tools on a message are written on it. A message with no parts has no content
  // member.
  const Case cases[] = {
      {"one text part is a string", Message::text(Role::User, "hello"),
       R"({"content":"hello","role":"user"})"},
      {"empty text still counts", Message::text(Role::User, ""), R"({"content":"","role":"user"})"},
      {"text then image, id not sent",
       with_parts(Role::User, {ContentPart::text("see"), ContentPart::image_url("data:x", "i1")}),
       R"({"content":[{"text":"see","type":"text"},{"image_url":{"url":"data:x"},"type":"image_url"}],"role":"user"})"},
      {"image alone is an array", with_parts(Role::User, {ContentPart::image_url("u")}),
       R"({"content":[{"image_url":{"url":"u"},"type":"image_url"}],"role":"user"})"},
      {"two texts", with_parts(Role::User, {ContentPart::text("a"), ContentPart::text("b")}),
       R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"})"},
      {"audio and video",
       with_parts(Role::User, {ContentPart::audio_url("a"), ContentPart::video_url("v", "id")}),
       R"({"content":[{"audio_url":{"url":"a"},"type":"audio_url"},{"type":"video_url","video_url":{"url":"v"}}],"role":"user"})"},
      {"reasoning beside one text",
       with_parts(Role::Assistant, {ContentPart::think(""), ContentPart::text("ok")}),
       R"({"content":"ok","reasoning_content":"","role":"assistant"})"},
      {"think parts joined, tool calls without extras", calls,
       R"({"reasoning_content":"ab","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"c1","type":"function"},)"
       R"({"function":{"arguments":"","name":"$web_search"},"id":"c2","type":"builtin_function"}]})"},
      {"tool result", Message::tool_result("c1", "done"),
       R"({"content":"done","role":"tool","tool_call_id":"c1"})"},
      {"empty tool_call_id is sent", Message::tool_result("", "x"),
       R"({"content":"x","role":"tool","tool_call_id":""})"},
      {"hidden flag not looked at", hidden, R"({"content":"still sent","role":"user"})"},
      {"tools carried by a message", carrying,
       R"({"content":"t","role":"user","tools":[{"function":{"name":"$web_search"},"type":"builtin_function"}]})"},
      {"no parts at all", with_parts(Role::Assistant, {}), R"({"role":"assistant"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message must map to exactly one wire message; the ASSERT ends the case before wire[0]
    // is read otherwise.
    auto wire = to_openai_messages(std::nullopt, {c.message});
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(write_openai_message(std::move(wire[0])).dump(), c.expected);
  }
}

TEST(OpenAiMessages, SystemTextComesFirstEvenWhenEmpty) {
  // An empty system string still yields a leading system message; only nullopt leaves it out.
  auto wire = to_openai_messages(std::string_view(""), kHi);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(write_openai_message(wire[0]).dump(), R"({"content":"","role":"system"})");
  // With no system text and no messages the list is empty, and the body still carries
  // "messages":[].
  EXPECT_EQ(to_openai_messages(std::nullopt, {}).size(), 0u);
  EXPECT_EQ(build_chat_body("m", std::nullopt, {}, {}, {}, json::object()).dump(),
            R"({"messages":[],"model":"m","stream":false})");
}

TEST(MessageText, JoinsTextPartsOnly) {
  const auto message =
      with_parts(Role::Assistant, {ContentPart::text("a"), ContentPart::think("x"),
                                   ContentPart::image_url("u"), ContentPart::text("b")});
  // Think and image parts are skipped and text parts are concatenated with no separator, so "a"
  // and "b" give "ab".
  EXPECT_EQ(message_text(message), "ab");
  // A message with no text part gives an empty string.
  EXPECT_EQ(message_text(with_parts(Role::User, {ContentPart::think("x")})), "");
  EXPECT_EQ(content_text_parts(message.content), (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
}  // namespace quorvel::lm_bridge
