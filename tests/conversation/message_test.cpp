/*
 * Tests the JSON writer and reader for conversation messages. message_to_json and the write_*
 * helpers produce compact text in a fixed member order, and read_message and read_tool_call parse
 * it back with errors that carry a position. Writing omits empty lists and absent optionals, never
 * stores hidden, escapes only quote, backslash and control characters, and replaces invalid UTF-8.
 * Reading skips unknown and transient members and takes enum values as a string or a single-key
 * map. It rejects a repeated known member and limits nesting only in parts it reads. A message
 * with every field must round-trip to an equal value and identical text.
 */
#include "conversation/message.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::conversation {
namespace {

using nlohmann::json;

// Empty content and tool_calls are omitted, but an empty tool_call_id is present rather than
// absent and is written; hidden never appears.
TEST(MessageWrite, LeavesOutEmptyListsAndAbsentMembers) {
  struct Case {
    const char* name;
    Message message;
    const char* expected;
  };
  // An assistant message with calls and no content writes no content member.
  Message calls_only;
  calls_only.role = Role::Assistant;
  calls_only.tool_calls.push_back(ToolCall{"c1", ToolCallKind::Function, "read", "{}", {}, {}});
  Message empty_id = Message::text(Role::Tool, "ok");
  empty_id.tool_call_id = "";
  Message hidden = Message::text(Role::User, "hi");
  hidden.hidden = true;
  const Case cases[] = {
      {"user text", Message::text(Role::User, "hi"),
       R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {"tool answer", Message::tool_result("c1", "ok"),
       R"({"role":"tool","content":[{"type":"text","text":"ok"}],"tool_call_id":"c1"})"},
      {"calls only", calls_only,
       R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","name":"read","arguments":"{}"}]})"},
      {"empty call id", empty_id,
       R"({"role":"tool","content":[{"type":"text","text":"ok"}],"tool_call_id":""})"},
      {"hidden is never stored", hidden,
       R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {"bare system", Message{Role::System, {}, {}, {}, {}, false}, R"({"role":"system"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_to_json(c.message), c.expected) << c.name;
  }
}

// Each non-text part writes its type tag, then a member of the same name; image, audio and video
// wrap the url in an object that gains id when one is passed.
TEST(MessageWrite, ContentPartsAndToolCalls) {
  struct Case {
    ContentPart part;
    const char* expected;
  };
  const Case parts[] = {
      {ContentPart::think("hmm"), R"({"type":"think","think":"hmm"})"},
      {ContentPart::image_url("data:x"), R"({"type":"image_url","image_url":{"url":"data:x"}})"},
      {ContentPart::audio_url("a", "i1"),
       R"({"type":"audio_url","audio_url":{"url":"a","id":"i1"}})"},
      {ContentPart::video_url("v"), R"({"type":"video_url","video_url":{"url":"v"}})"},
  };
  for (const auto& c : parts) {
    std::string out;
    write_content_part(c.part, out);
    EXPECT_EQ(out, c.expected);
  }

  // A builtin call with no arguments writes arguments as null, and the sixth field, 3 here, does
  // not appear in the output.
  ToolCall call{"c",    ToolCallKind::BuiltinFunction, "$web_search", std::nullopt, json::object(),
                json(3)};
  std::string out;
  write_tool_call(call, out);
  EXPECT_EQ(
      out,
      R"({"id":"c","type":"builtin_function","name":"$web_search","arguments":null,"extras":{}})");
}

// Keys are written in byte order at every level, so uppercase B precedes lowercase b whatever the
// insertion order.
TEST(MessageWrite, ToolSchemaKeysInByteOrderWhateverTheBuildOrder) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = {{"b", {{"type", "string"}}}, {"B", {{"type", "integer"}}}};
  schema["required"] = json::array({"b"});
  std::string out;
  write_tool(Tool::make("t", "d", schema), out);
  EXPECT_EQ(
      out,
      R"({"name":"t","description":"d","parameters":{"properties":{"B":{"type":"integer"},"b":{"type":"string"}},"required":["b"],"type":"object"}})");
}

TEST(MessageWrite, EscapesOnlyWhatTheFormatEscapes) {
  // The NUL is appended separately because building a std::string from a literal stops at the
  // first NUL.
  const std::string text = std::string("q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xc3\xa9 \xe2\x80\x94") +
                           std::string(1, '\0');
  EXPECT_EQ(
      message_to_json(Message::text(Role::User, text)),
      "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":"
      "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xc3\xa9 \xe2\x80\x94\\u0000\"}]}");
}

// An invalid byte becomes the Unicode replacement character instead of an exception, so the output
// is valid UTF-8 and reads back.
TEST(MessageWrite, InvalidUtf8IsReplacedNotThrown) {
  const std::string out = message_to_json(Message::text(Role::User,
                                                        "a\xff"
                                                        "b"));
  EXPECT_EQ(out,
            "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\xef\xbf\xbd"
            "b\"}]}");
  EXPECT_TRUE(read_message(out).has_value());
}

// Doubles print in shortest round-trip form with .0 kept on integral values, so 0.7f widened shows
// its float error; both 64-bit extremes print exactly, and infinity becomes null.
TEST(MessageWrite, NumbersInJsonValues) {
  struct Case {
    json value;
    const char* expected;
  };
  const Case cases[] = {
      {json(static_cast<double>(0.7f)), "0.699999988079071"},
      {json(0.1), "0.1"},
      {json(1.0), "1.0"},
      {json(-2.5e-300), "-2.5e-300"},
      {json(1e100), "1e+100"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {json(-9223372036854775807ll - 1), "-9223372036854775808"},
      {json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) {
    ToolCall call{"c", ToolCallKind::Function, "n", std::nullopt, json{{"v", c.value}}, {}};
    std::string out;
    write_tool_call(call, out);
    const std::string expected =
        std::string(R"({"id":"c","type":"function","name":"n","arguments":null,"extras":{"v":)") +
        c.expected + "}}";
    EXPECT_EQ(out, expected);
    // Only finite numbers are read back, and the json type must match too, so 1.0 stays a float
    // and the unsigned maximum stays unsigned.
    if (c.value.is_number() && std::isfinite(c.value.get<double>())) {
      auto back = read_tool_call(out);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(back->extras->at("v").type(), c.value.type()) << c.expected;
      EXPECT_EQ(back->extras->at("v"), c.value) << c.expected;
    }
  }
}

// Builds a message that sets every stored field: all five part kinds, ids given and not, a call
// with nested extras, a builtin call without arguments, a tool_call_id and two tools, one with
// null parameters.
Message full_message() {
  Message m;
  m.role = Role::Assistant;
  m.content = {ContentPart::text("a\nb"), ContentPart::think("t"), ContentPart::image_url("u", "i"),
               ContentPart::audio_url("au"), ContentPart::video_url("vu", "")};
  m.tool_calls.push_back(ToolCall{"c1",
                                  ToolCallKind::Function,
                                  "edit",
                                  R"({"path":"x"})",
                                  json{{"z", 1}, {"a", {1.5, nullptr}}},
                                  {}});
  m.tool_calls.push_back(
      ToolCall{"c2", ToolCallKind::BuiltinFunction, "$web_search", std::nullopt, {}, {}});
  m.tool_call_id = "id";
  m.tools.push_back(Tool::make("t", "desc", json{{"type", "object"}, {"n", -3}}));
  m.tools.push_back(Tool::make("u", "", nullptr));
  return m;
}

// Both value equality and byte equality of the rewritten text are required, so no field may be
// lost or reordered.
TEST(MessageRead, RoundTripsEveryField) {
  const Message m = full_message();
  const std::string text = message_to_json(m);
  auto back = read_message(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(message_to_json(*back), text);
}

// hidden and a call's index are ignored even when present, and a call with no arguments member
// reads as absent, not empty.
TEST(MessageRead, TransientFieldsAreNotRead) {
  auto back = read_message(
      R"({"role":"user","hidden":true,"tool_calls":[{"id":"c","type":"function","name":"n","index":4}]})");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_FALSE(back->hidden);
  EXPECT_FALSE(back->tool_calls[0].index.has_value());
  EXPECT_FALSE(back->tool_calls[0].arguments.has_value());
}

// Accepted: a role as a single-key map with a null value, an unknown member even when repeated, a
// null tool_call_id read as absent, members in any order, surrounding white space, and a text part
// carrying an unrelated image_url.
TEST(MessageRead, AcceptedForms) {
  struct Case {
    const char* text;
    Message expected;
  };
  Message user{Role::User, {}, {}, {}, {}, false};
  Message tool_empty = user;
  tool_empty.role = Role::Tool;
  Message text_part = Message::text(Role::User, "x");
  const Case cases[] = {
      {R"({"role":"user"})", user},
      {R"({"role":{"user":null}})", user},
      {R"({"role":"user","name":"bob","name":"x"})", user},
      {R"({"tool_call_id":null,"role":"tool"})", tool_empty},
      {R"({"role":"user","content":[{"text":"x","type":"text"}]})", text_part},
      {R"({"role":"user","content":[{"type":"text","image_url":{"url":"u"},"text":"x"}]})",
       text_part},
      {" \t\r\n{\"role\":\"user\"} \r\n\t", user},
  };
  for (const auto& c : cases) {
    auto back = read_message(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.expected) << c.text;
  }
}

// extras null reads as absent; a repeated key inside extras keeps the later value, since extras is
// free JSON rather than a known field.
TEST(MessageRead, ToolCallOptionalMembers) {
  auto no_extras = read_tool_call(R"({"id":"c","type":"function","name":"n","extras":null})");
  ASSERT_TRUE(no_extras.has_value());
  EXPECT_FALSE(no_extras->extras.has_value());
  auto later_wins =
      read_tool_call(R"({"id":"c","type":"function","name":"n","extras":{"k":1,"k":2}})");
  ASSERT_TRUE(later_wins.has_value());
  EXPECT_EQ(*later_wins->extras, (json{{"k", 2}}));
  auto builtin = read_tool_call(R"({"id":"c","type":{"builtin_function":null},"name":"n"})");
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->type, ToolCallKind::BuiltinFunction);
}

// The column is the last byte read when the error is found: in the duplicate-role case, 21 is the
// closing quote of the second "role", and in the missing-role case, 14 is the closing brace; empty
// text gives column 0.
TEST(MessageRead, RejectionsNameTheKeyValueOrPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"content":[]})", "missing field `role` at line 1 column 14"},
      {R"({"role":"user","role":"user"})", "duplicate field `role` at line 1 column 21"},
      {R"({"role":"User"})",
       "unknown variant `User`, expected one of `system`, `user`, "
       "`assistant`, `tool` at line 1 column 14"},
      {R"({"role":{"user":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 "
       "column 17"},
      {R"({"role":{"user":null,"tool":null}})",
       "invalid length: expected a map with a single variant name at line 1 column 27"},
      {R"({"role":{}})",
       "invalid type: empty map, expected a map with a single variant name at "
       "line 1 column 10"},
      {R"({"role":5})", "invalid type: integer `5`, expected a variant name at line 1 column 9"},
      {R"({"role":"user","content":null})",
       "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"role":"user","content":[{"type":"file","file":"x"}]})",
       "unknown variant `file`, expected one of `text`, `think`, `image_url`, `audio_url`, "
       "`video_url` at line 1 column 40"},
      {R"({"role":"user","content":[{"type":"text"}]})",
       "missing field `text` at line 1 column 41"},
      {R"({"role":"user","content":[{"text":"x"}]})", "missing field `type` at line 1 column 38"},
      {R"({"role":"user","content":[{"type":"text","text":null}]})",
       "invalid type: null, expected a string at line 1 column 52"},
      {R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})",
       "duplicate field `text` at line 1 column 58"},
      {R"({"role":"user","content":[{"type":"image_url","image_url":"http://x"}]})",
       "invalid type: string \"http://x\", expected struct with url and id at line 1 column 68"},
      {R"({"role":"user","tool_calls":[{"id":"c","type":"function","name":"n","arguments":{}}]})",
       "invalid type: map, expected a string at line 1 column 81"},
      {R"({"role":"user","tool_calls":[{"id":"c","type":"function","name":"n","extras":[]}]})",
       "invalid type: sequence, expected a map at line 1 column 78"},
      {R"({"role":"user","tools":[{"name":"t","description":"d"}]})",
       "missing field `parameters` at line 1 column 54"},
      {R"({"role":"user"} x)", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"role":"user")", "EOF while parsing an object at line 1 column 14"},
      {R"({"role":"us)", "EOF while parsing a string at line 1 column 11"},
      {"[1,2]", "invalid type: sequence, expected struct Message at line 1 column 1"},
      {R"({"role":"user","x":-1e400})", "number out of range at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto back = read_message(c.text);
    ASSERT_FALSE(back.has_value()) << c.text;
    EXPECT_EQ(back.error().text(), c.error) << c.text;
  }
}

// Requires levels of at least 3, since the object, the tools array and the tool object already
// make three.
std::string nested(std::size_t levels) {
  // The message object is level 1; the tool's parameters add arrays until `levels` is reached.
  // {"role":"user","tools":[{"name":"t","description":"d","parameters":[[...]]}]}
  const std::size_t arrays = levels - 3;
  return R"({"role":"user","tools":[{"name":"t","description":"d","parameters":)" +
         std::string(arrays, '[') + std::string(arrays, ']') + "}]}";
}

// The read limit lies between 127 and 128 levels, counted as nested() counts them.
TEST(MessageRead, NestingLimit) {
  EXPECT_TRUE(read_message(nested(127)).has_value());
  auto too_deep = read_message(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().description, "recursion limit exceeded");

  // A skipped member may nest without limit, whatever it holds: it is not read.
  for (const std::string inner : {"", "null", "1", "\"text\"", "true", "{}"}) {
    const std::string skipped = R"({"role":"user","x":)" + std::string(100000, '[') + inner +
                                std::string(100000, ']') + "}";
    EXPECT_TRUE(read_message(skipped).has_value()) << inner;
  }
}

// Copying a Tool copies its parameters JSON instead of sharing it, so editing the copy leaves the
// original's properties empty.
TEST(Tool, CopyIsDeep) {
  const Tool original = Tool::make("t", "d", json{{"properties", json::object()}});
  Tool copy = original;
  copy.parameters["properties"]["x"] = json{{"type", "string"}};
  EXPECT_TRUE(original.parameters["properties"].empty());
}

}  // namespace
}  // namespace quorvel::conversation
