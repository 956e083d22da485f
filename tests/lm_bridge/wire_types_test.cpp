/*
 * Tests two JSON readers: parse_openai_response for a whole reply and parse_stream_chunk for one
 * streamed chunk. Both return an expected whose error carries a message, a 1-based line and
 * column, and display(), which adds the position. The cases pin down which fields are required and
 * that names are case-sensitive. They also cover failures on duplicates and trailing text, how
 * numbers are typed, the limits on nesting and value count, and where each error is placed.
 */
#include "lm_bridge/wire_types.h"

#include <gtest/gtest.h>

namespace quorvel::lm_bridge {
namespace {

// Expects `text` to fail as a chunk with a message that starts with `prefix`.
void expect_chunk_error(const std::string& text, const std::string& prefix) {
  // Only the message's prefix is compared, so details after it are not checked.
  auto chunk = parse_stream_chunk(text);
  ASSERT_FALSE(chunk) << text;
  EXPECT_EQ(chunk.error().message.substr(0, prefix.size()), prefix)
      << text << " -> " << chunk.error().display();
}

TEST(WireTypesTest, ReadsAWholeReply) {
  auto response = parse_openai_response(R"({
    "id": "r1", "object": "chat.completion",
    "choices": [{"index": 0, "finish_reason": "tool_calls",
      "message": {"role": "assistant", "content": [{"type": "text", "text": "a"}],
        "reasoning_content": "why",
        "tool_calls": [{"id": "c1", "type": "function",
          "function": {"name": "f", "arguments": "{\"a\":1}"}}]}}],
    "usage": {"prompt_tokens": 12, "completion_tokens": null,
      "prompt_tokens_details": {"cached_tokens": 4, "audio_tokens": 0}}
  })");
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->id, "r1");
  ASSERT_EQ(response->choices.size(), 1u);
  const auto& message = response->choices[0].message;
  // content is kept as raw JSON, so an array of parts stays an array.
  EXPECT_TRUE(message.content->is_array());
  EXPECT_EQ(message.reasoning_content, "why");
  EXPECT_EQ((*message.tool_calls)[0].function.arguments, R"({"a":1})");
  EXPECT_EQ(response->usage->prompt_tokens, 12u);
  // A null count reads as absent, and the unknown audio_tokens field is ignored.
  EXPECT_EQ(response->usage->completion_tokens, std::nullopt);
  EXPECT_EQ(response->usage->prompt_tokens_details->cached_tokens, 4u);
}

TEST(WireTypesTest, WholeReplyFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A missing id is reported before a missing choices, and field names are case-sensitive, so
  // "Choices" is an unknown, ignored field. A duplicate fails even when both values are null, and
  // a required string or sequence does not accept null.
  const std::vector<Case> cases = {
      {R"({"id":"r"})", "missing field `choices`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"r","Choices":[]})", "missing field `choices`"},
      {R"({"id":"r","choices":[{"message":{"content":"x"}}]})", "missing field `role`"},
      {R"({"id":"r","choices":[{"message":{"role":"a","tool_calls":[{"id":"c","type":"function",
          "function":{"name":"f","arguments":{}}}]}}]})",
       "invalid type: map, expected a string"},
      {R"({"id":"r","id":"s","choices":[]})", "duplicate field `id`"},
      {R"({"id":"r","choices":[],"usage":null,"usage":null})", "duplicate field `usage`"},
      {R"({"id":"r","choices":[]} x)", "trailing characters"},
      {R"([1])", "invalid type: sequence, expected struct OpenAiResponse"},
      {R"({"id":null,"choices":[]})", "invalid type: null, expected a string"},
      {R"({"id":"r","choices":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto response = parse_openai_response(c.text);
    ASSERT_FALSE(response) << c.text;
    EXPECT_EQ(response.error().message, c.message) << c.text;
    // Every error carries a line of at least 1, even a failure of the whole document.
    EXPECT_GE(response.error().line, 1u);
  }
}

TEST(WireTypesTest, WholeReplyAcceptsWhatItMay) {
  // A whole reply accepts surrounding whitespace, unknown fields of any depth, an index of any
  // shape, and content of any JSON type, such as 7 or null.
  const std::vector<std::string> good = {
      R"({"id":"r","choices":[]})",
      "{\"id\":\"r\",\"choices\":[]}\n",
      " \t\r\n{\"id\":\"r\",\"choices\":[]} \r\n",
      R"({"id":"r","choices":[{"index":{"deep":[[[1]]]},"extra":[1,{"x":null}],
          "message":{"role":"assistant","content":null}}]})",
      R"({"id":"r","choices":[{"message":{"role":"a","content":7}}]})",
  };
  for (const auto& text : good) {
    EXPECT_TRUE(parse_openai_response(text)) << text;
  }
}

TEST(WireTypesTest, ChunkIndexKeepsNumberKind) {
  auto chunk = parse_stream_chunk(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0},{"index":-1},{"index":1.5},
          {"index":1.0},{"index":18446744073709551615}]}}]})");
  ASSERT_TRUE(chunk) << chunk.error().display();
  // Each index stays a JSON value of the kind it was written in: 1.0 stays a float, and the
  // largest u64 stays unsigned.
  const auto& calls = *chunk->choices[0].delta.tool_calls;
  EXPECT_TRUE(calls[0].index.is_number_unsigned());
  EXPECT_TRUE(calls[1].index.is_number_integer() && !calls[1].index.is_number_unsigned());
  EXPECT_TRUE(calls[2].index.is_number_float());
  EXPECT_TRUE(calls[3].index.is_number_float());
  EXPECT_TRUE(calls[4].index.is_number_unsigned());
}

TEST(WireTypesTest, ChunkReadingRules) {
  // Every field of a delta is optional, and so is the chunk's id.
  auto bare = parse_stream_chunk(R"({"choices":[{"delta":{}}]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, std::nullopt);
  EXPECT_FALSE(bare->choices[0].delta.role || bare->choices[0].delta.content ||
               bare->choices[0].delta.reasoning_content || bare->choices[0].delta.tool_calls);

  // A chunk without choices reads as an empty list.
  auto no_choices = parse_stream_chunk(R"({"id":"x"})");
  ASSERT_TRUE(no_choices);
  EXPECT_TRUE(no_choices->choices.empty());

  // A usage object may omit its counts or set them to null.
  auto usage = parse_stream_chunk(R"({"usage":{"prompt_tokens":12,"total_tokens":null}})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->usage->prompt_tokens, 12u);
}

TEST(WireTypesTest, ChunkFailures) {
  expect_chunk_error(R"({"choices":null})", "invalid type: null, expected a sequence");
  expect_chunk_error(R"({"choices":[{}]})", "missing field `delta`");
  // Counts must be unsigned integers: 12.0 and 1e3 fail as floating point, and -1 fails as an
  // invalid value.
  expect_chunk_error(R"({"usage":{"prompt_tokens":12.0}})",
                     "invalid type: floating point `12.0`, expected u64");
  expect_chunk_error(R"({"usage":{"prompt_tokens":1e3}})", "invalid type: floating point");
  expect_chunk_error(R"({"usage":{"prompt_tokens":-1}})",
                     "invalid value: integer `-1`, expected u64");
  // An index is required and must be a number, never a string or null.
  expect_chunk_error(R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
                     "invalid type: string \"0\", expected a JSON number");
  expect_chunk_error(R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})",
                     "invalid type: null, expected a JSON number");
  expect_chunk_error(R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}}]})",
                     "missing field `index`");
  expect_chunk_error(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})",
      "invalid type: map, expected a string");
  // Delta content must be a string or null; null is accepted, so in the duplicate case only the
  // repeat fails.
  expect_chunk_error(R"({"choices":[{"delta":{"content":["a"]}}]})",
                     "invalid type: sequence, expected a string");
  expect_chunk_error(R"({"choices":[{"delta":{"content":null,"content":null}}]})",
                     "duplicate field `content`");
  // An extra "]" after the object is trailing text, while an empty or unclosed document is a
  // syntax error.
  expect_chunk_error(R"({"choices":[]}])", "trailing characters");
  expect_chunk_error("", "syntax error");
  expect_chunk_error(R"({"choices":[{"delta":{"content":"x"}}])", "syntax error");
}

TEST(WireTypesTest, ReadValuesNestAtMost127Levels) {
  // The outer object is level 1, "choices" 2, the choice 3, "message" 4, content from level 5.
  auto nested_content = [](int levels) {
    // Content with n brackets nests down to level 4 + n, so 123 brackets reach 127 and pass, while
    // 124 reach 128 and fail.
    std::string open(static_cast<std::size_t>(levels), '[');
    std::string close(static_cast<std::size_t>(levels), ']');
    return R"({"id":"r","choices":[{"message":{"role":"a","content":)" + open + close + "}}]}";
  };
  EXPECT_TRUE(parse_openai_response(nested_content(123)));
  auto too_deep = parse_openai_response(nested_content(124));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");

  // Skipped values are not limited.
  std::string deep_unknown =
      R"({"id":"r","choices":[],"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // Five thousand levels under an unknown field pass, because skipped values do not count toward
  // the limit.
  EXPECT_TRUE(parse_openai_response(deep_unknown));
}

TEST(WireTypesTest, DocumentWithTooManyValuesFails) {
  std::string many = R"({"choices":[],"x":[)";
  // More than a million array elements exceed the cap on values in one document, even though
  // choices is empty and valid.
  for (int i = 0; i < (1 << 20); ++i) {
    many += "0,";
  }
  many += "0]}";
  auto chunk = parse_stream_chunk(many);
  ASSERT_FALSE(chunk);
  EXPECT_NE(chunk.error().message.find("values in one document"), std::string::npos);
}

TEST(WireTypesTest, ErrorPositions) {
  auto missing = parse_openai_response("{\n  \"id\": \"r\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line, 3u);
  EXPECT_EQ(missing.error().column, 1u);
  EXPECT_EQ(missing.error().display(), "missing field `choices` at line 3 column 1");

  auto trailing = parse_stream_chunk("{} x");
  ASSERT_FALSE(trailing);
  // Trailing text is placed at its first character: "x" is column 4 of "{} x".
  EXPECT_EQ(trailing.error().column, 4u);
}

// The stored records' reader shares this one's tokens but places and quotes its errors its own
// way; these are the reply reader's.
TEST(WireTypesTest, ErrorsPointPastTheWholeValueAndQuoteWholeStrings) {
  struct Case {
    std::string text;
    std::string display;
  };
  const std::string long_id(200, 'a');
  // Each column is that of the value's last character. In `{"id":"r","choices":{}}` the 20
  // characters before the value put "{}" at columns 21 and 22. The duplicate id's value ["x"] ends
  // at column 20, and the 202-character quoted string runs from column 21 to 222.
  const std::vector<Case> cases = {
      {R"({"id":"r","choices":{}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"id":"r","id":["x"],"choices":[]})", "duplicate field `id` at line 1 column 20"},
      {R"({"id":"r","choices":")" + long_id + R"("})",
       "invalid type: string \"" + long_id + "\", expected a sequence at line 1 column 222"},
  };
  for (const auto& c : cases) {
    auto response = parse_openai_response(c.text);
    ASSERT_FALSE(response) << c.text;
    EXPECT_EQ(response.error().display(), c.display) << c.text;
  }

  const std::string prefix = R"({"id":"r","choices":[{"message":{"role":"a","content":)";
  auto too_deep =
      parse_openai_response(prefix + std::string(124, '[') + std::string(124, ']') + "}}]}");
  ASSERT_FALSE(too_deep);
  // The 124th bracket is the one that reaches level 128 and sits at prefix.size() + 124; the error
  // points to the column after it.
  EXPECT_EQ(too_deep.error().column, prefix.size() + 125);
}

TEST(WireTypesTest, NegativeZeroIsACountAndAByteOrderMarkIsSkipped) {
  // The three leading bytes are skipped, and -0 is read as the count 0.
  auto chunk = parse_stream_chunk("\xEF\xBB\xBF{\"usage\":{\"prompt_tokens\":-0}}");
  ASSERT_TRUE(chunk) << chunk.error().display();
  EXPECT_EQ(chunk->usage->prompt_tokens, 0u);
}

}  // namespace
}  // namespace quorvel::lm_bridge
