/*
 * Checks the one-line record format. A message is wrapped in a versioned envelope when written.
 * parse_envelope accepts several envelope shapes or a bare message. When the envelope reading is
 * refused, the error reported is the one the bare-message reading gives, so most rejections read
 * "missing field `role`" at the end of the line. Nesting is limited to 127 levels counting the
 * outer object. line_values counts the JSON values in an encoded line; that count must equal what
 * strict_json::cut counts and stay within kMaxLineValues.
 */
#include "conversation/records_line.h"

#include <gtest/gtest.h>

#include <string>

#include "conversation/strict_json.h"

namespace quorvel::conversation::records {
namespace {

const char* const kUserJson = R"({"role":"user","content":[{"type":"text","text":"hi"}]})";

// The column is line.size() because the bare reading only finds role missing at the final closing
// brace.
std::string missing_role_at_end(std::string_view line) {
  return "missing field `role` at line 1 column " + std::to_string(line.size());
}

// An envelope line whose deepest array sits at `levels` (the envelope object is level 1).
std::string envelope_nesting(std::size_t levels) {
  // envelope, event, data, tools, tool: five levels before the parameters.
  const std::size_t arrays = levels - 5;
  // levels must be at least 5; for 127 levels, 122 opening and 122 closing brackets form the
  // parameters value.
  return R"({"version":1,"event":{"type":"Message","data":{"role":"user","tools":[{"name":"t",)"
         R"("description":"d","parameters":)" +
         std::string(arrays, '[') + std::string(arrays, ']') + "}]}}}";
}

// The head `{"version":1,"event":{"type":"Message","data":` is 46 bytes, and the two closing
// braces bring the overhead to exactly 48. The u32 maximum version is written as a plain integer.
TEST(RecordsLine, EncodesTheEnvelopeAroundTheMessage) {
  const Message message = Message::text(Role::User, "hi");
  std::string line;
  encode_envelope(RecordEnvelope{1, {message}}, line);
  EXPECT_EQ(line,
            std::string(R"({"version":1,"event":{"type":"Message","data":)") + kUserJson + "}}");
  EXPECT_EQ(line.size(), message_to_json(message).size() + 48);
  EXPECT_EQ(line, encode_message_line(message));

  std::string other;
  encode_envelope(RecordEnvelope{4294967295u, {message}}, other);
  EXPECT_EQ(other.substr(0, 22), R"({"version":4294967295,)");
}

// Line feeds, tabs, quotes and carriage returns are written as JSON escapes, so one message never
// spans two lines of the file.
TEST(RecordsLine, ControlCharactersNeverReachTheLineRaw) {
  const std::string line = encode_message_line(Message::text(Role::User, "a\nb\tc\"d\re"));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_NE(line.find(R"(a\nb\tc\"d\re)"), std::string::npos);
}

// The accepted forms are any u32 version, members in any order, unknown members such as "at" and
// "x" ignored, the type as a one-key object, a bare message, and surrounding spaces, tabs and
// carriage returns.
TEST(RecordsLine, ReadsEveryAcceptedForm) {
  const std::string data = kUserJson;
  const std::string lines[] = {
      R"({"version":1,"event":{"type":"Message","data":)" + data + "}}",
      R"({"version":7,"event":{"type":"Message","data":)" + data + "}}",
      R"({"event":{"data":)" + data + R"(,"type":"Message"},"version":1})",
      R"({"version":1,"at":"2026-01-01","event":{"type":{"Message":null},"x":[1],"data":)" + data +
          "}}",
      data,
      " \t\r" + data + " \r\t ",
  };
  for (const auto& line : lines) {
    auto message = parse_envelope(line);
    ASSERT_TRUE(message.has_value()) << line << ": " << message.error().text;
    EXPECT_EQ(*message, Message::text(Role::User, "hi")) << line;
  }
}

// A float, negative, too large, quoted or repeated version, an unknown type, missing data, a
// wrong-case role and 128 levels of nesting all fall back to the bare reading. That reading finds
// no top-level role, so every line gives the same message.
TEST(RecordsLine, RejectedEnvelopesReportTheBareMessageError) {
  const std::string data = kUserJson;
  const std::string lines[] = {
      R"({"version":1.0,"event":{"type":"Message","data":)" + data + "}}",
      R"({"version":-1,"event":{"type":"Message","data":)" + data + "}}",
      R"({"version":4294967296,"event":{"type":"Message","data":)" + data + "}}",
      R"({"version":"1","event":{"type":"Message","data":)" + data + "}}",
      R"({"version":1,"version":1,"event":{"type":"Message","data":)" + data + "}}",
      R"({"version":1,"event":{"type":"Other","data":)" + data + "}}",
      R"({"version":1,"event":{"type":"Message"}})",
      R"({"version":1,"event":{"type":"Message","data":{"role":"User"}}})",
      envelope_nesting(128),
  };
  for (const auto& line : lines) {
    auto message = parse_envelope(line);
    ASSERT_FALSE(message.has_value()) << line;
    EXPECT_EQ(message.error().text, missing_role_at_end(line)) << line;
    EXPECT_EQ(message.error().display(), "Configuration error: " + missing_role_at_end(line));
  }
}

// At 127 levels the envelope is still read and the tool with its deep parameters is kept.
TEST(RecordsLine, EnvelopeNestingLimit) {
  auto deepest = parse_envelope(envelope_nesting(127));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().text;
  EXPECT_EQ(deepest->tools.size(), 1u);
}

// Plain syntax errors come through unchanged. kUserJson is 55 bytes, so " x" puts the x at column
// 57 and "{}" puts its brace at 56. A bare message has three levels (object, tools array, tool
// object) before the parameters, so 125 arrays reach level 128.
TEST(RecordsLine, SyntaxAndDepthErrors) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {std::string(kUserJson) + " x", "trailing characters at line 1 column 57"},
      {std::string(kUserJson) + "{}", "trailing characters at line 1 column 56"},
      {R"({"role":"user","tools":[{"name":"t","description":"d","parameters":)" +
           std::string(125, '[') + std::string(125, ']') + "}]}",
       // The 128th level opens at byte 67 + 125.
       "recursion limit exceeded at line 1 column 192"},
  };
  for (const auto& c : cases) {
    auto message = parse_envelope(c.line);
    ASSERT_FALSE(message.has_value()) << c.line;
    EXPECT_EQ(message.error().text, c.error);
  }
  // Below the levels that are kept a null is skipped as any other value is.
  EXPECT_TRUE(parse_envelope(R"({"role":"user","x":)" + std::string(130, '[') + "null" +
                             std::string(130, ']') + "}")
                  .has_value());
  // One level less is read.
  EXPECT_TRUE(
      parse_envelope(R"({"role":"user","tools":[{"name":"t","description":"d","parameters":)" +
                     std::string(124, '[') + std::string(124, ']') + "}]}")
          .has_value());
}

// hidden is set before encoding but must come back false, so the line does not carry it. The
// call's extras are reset so that both sides compare with no extras.
TEST(RecordsLine, RoundTripsAMessage) {
  Message message;
  message.role = Role::Assistant;
  message.content = {ContentPart::think("plan"), ContentPart::text("done")};
  message.tool_calls.push_back(
      ToolCall{"c1", ToolCallKind::Function, "bash", R"({"command":"ls"})", nullptr, {}});
  message.tool_calls.back().extras.reset();
  message.hidden = true;
  auto back = parse_envelope(encode_message_line(message));
  ASSERT_TRUE(back.has_value()) << back.error().text;
  message.hidden = false;
  EXPECT_EQ(*back, message);
}

// A message whose one tool call carries an array of `zeros` zeros in its extras.
Message records_line_with_extras(std::size_t zeros) {
  Message message;
  message.role = Role::Assistant;
  ToolCall call;
  call.id = "c";
  call.name = "t";
  nlohmann::json array = nlohmann::json::array();
  // Each pushed zero adds exactly one value to the line's count.
  for (std::size_t i = 0; i < zeros; ++i) array.push_back(0);
  call.extras = nlohmann::json{{"zeros", std::move(array)}};
  message.tool_calls.push_back(std::move(call));
  return message;
}

// The refusal names the budget, 1048576 values. Given a limit, line_values stops at one past it:
// 1000 zeros with a limit of 100 give 101.
TEST(RecordsLineHeavy, ALineHoldsAtMostTheBudgetOfValues) {
  // Fourteen values besides the zeros: the envelope's six, the calls' array, the call's five, the
  // extras' object and its array.
  const std::size_t zeros = kMaxLineValues - 14;
  const Message at_budget = records_line_with_extras(zeros);
  EXPECT_EQ(line_values(at_budget), kMaxLineValues);
  auto read = parse_envelope(encode_message_line(at_budget));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->tool_calls.at(0).extras->at("zeros").size(), zeros);

  const Message past = records_line_with_extras(zeros + 1);
  EXPECT_EQ(line_values(past), kMaxLineValues + 1);
  const std::string line = encode_message_line(past);
  auto refused = parse_envelope(line);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("more than 1048576 values at line 1 column "))
      << refused.error().text;
  // Counting stops once the line is past the limit it was given.
  EXPECT_EQ(line_values(records_line_with_extras(1000), 100), 101u);
}

// A cut with exactly the counted budget succeeds and one value less fails, so line_values is exact
// rather than a bound. The messages cover every content part kind, a tool with null parameters, an
// empty tool call and empty text.
TEST(RecordsLine, TheCountOfALineIsWhatItsReaderCounts) {
  Message everything = Message::text(Role::Tool, "t");
  everything.content.push_back(ContentPart::think("r"));
  everything.content.push_back(ContentPart::image_url("u", "i"));
  everything.content.push_back(ContentPart::audio_url("u"));
  everything.content.push_back(ContentPart::video_url("u", "v"));
  everything.tool_call_id = "c";
  ToolCall call;
  call.id = "c";
  call.arguments = "{\"a\":[1,2]}";
  call.extras = nlohmann::json{{"k", {1, "x", nullptr, {{"deep", true}}}}};
  everything.tool_calls = {call, ToolCall{}};
  everything.tools = {
      Tool::make("a", "b", {{"type", "object"}, {"properties", nlohmann::json::object()}}),
      Tool::make("c", "d", nullptr)};
  Message bare;
  bare.role = Role::Assistant;
  for (const Message& message : {everything, bare, Message::text(Role::User, "")}) {
    const std::string line = encode_message_line(message);
    const std::size_t counted = line_values(message);
    EXPECT_TRUE(strict_json::cut(line, {.max_values = counted})) << line;
    EXPECT_FALSE(strict_json::cut(line, {.max_values = counted - 1})) << line;
  }
}

}  // namespace
}  // namespace quorvel::conversation::records
