/*
 * Checks the observable behaviour of the LlmError variants: their display and debug texts, which
 * variants expose a cause, and how each one is classed as retryable, permanent or neither. It also
 * checks three free helpers. is_tool_sequence_error spots tool-ordering complaints in error
 * messages. parse_should_retry reads an x-should-retry header, and parse_retry_after turns a
 * retry-after header into a capped number of seconds. Each test is table-driven, and each row's
 * error is printed with its debug form when it fails.
 */
#include "lm_bridge/llm_error.h"

#include <gtest/gtest.h>

namespace quorvel::lm_bridge {
namespace {

using std::chrono::seconds;

// Builds an ApiStatus with a fixed body and no retry_after, so the retry tables vary only the
// status code and the retry hint.
LlmError status_error(std::uint16_t status, bool hint = false) {
  return LlmError::ApiStatus{status, "body", hint, std::nullopt};
}

TEST(LlmErrorTest, DisplayTextsOfEveryVariant) {
  struct Case {
    LlmError error;
    std::string display;
  };
  // The ApiStatus rows show that the reason phrase comes from the status code: 429 gets its
  // standard phrase and an unassigned code such as 599 prints a placeholder instead.
  const std::vector<Case> cases = {
      {LlmError::Request{{HttpErrorKind::Connect, "connection refused"}},
       "HTTP request failed: connection refused"},
      {LlmError::EventSource{"Parse error: x"}, "SSE stream failed: Parse error: x"},
      {LlmError::Json{{"missing field `id`", 1, 2}},
       "JSON (de)serialization failed: missing field `id` at line 1 column 2"},
      {LlmError::ApiStatus{429, "slow down", false, std::nullopt},
       "API returned 429 Too Many Requests: slow down"},
      {LlmError::ApiStatus{599, "odd", false, std::nullopt},
       "API returned 599 <unknown status code>: odd"},
      {LlmError::ApiConnection{"reset"}, "API connection error: reset"},
      {LlmError::ApiTimeout{}, "API timeout"},
      {LlmError::ApiEmptyResponse{}, "API returned empty response"},
      {LlmError::ApiContextOverflow{}, "Context overflow"},
      {LlmError::ApiBusinessError{"1113", "no balance"}, "API business error (1113): no balance"},
      {LlmError::Provider{"boom"}, "Provider error: boom"},
      {LlmError::Cancelled{}, "Streaming was cancelled"},
      {LlmError::Config{"bad"}, "Invalid configuration: bad"},
      {LlmError::SchemaNormalization{"root"}, "Tool schema normalization failed: root"},
      {LlmError::ToolExecution{"t"}, "Tool execution failed: t"},
      {LlmError::Mcp{"m"}, "MCP error: m"},
      {LlmError::NotEventStream{"http://h/v1/chat/completions", "text/html"},
       "http://h/v1/chat/completions answered text/html, not an event stream; is the base URL "
       "right?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
  }
}

// Unit variants print their bare name. Single-string variants print the string quoted, with quote
// and newline escaped, inside parentheses. Struct-like variants list field names and values in
// braces, and an optional duration prints as Some(7s).
TEST(LlmErrorTest, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(LlmError(LlmError::ApiTimeout{}).debug(), "ApiTimeout");
  EXPECT_EQ(LlmError(LlmError::Provider{"a\"b\n"}).debug(), R"(Provider("a\"b\n"))");
  EXPECT_EQ(LlmError(LlmError::ApiStatus{429, "x", true, seconds(7)}).debug(),
            R"(ApiStatus { status: 429, message: "x", retry_hint: true, retry_after: Some(7s) })");
  EXPECT_EQ(LlmError(LlmError::ApiBusinessError{"1113", "m"}).debug(),
            R"(ApiBusinessError { code: "1113", message: "m" })");
  // An empty payload still prints as a pair of quotes, so an empty message remains visible in the
  // debug output.
  EXPECT_EQ(LlmError(LlmError::Config{""}).debug(), R"(Config(""))");
}

// Only variants that wrap a lower-level error (the HTTP failure and the JSON error) return its
// message from cause(); every other variant returns nullopt.
TEST(LlmErrorTest, OnlyRequestAndJsonNameACause) {
  EXPECT_EQ(LlmError(LlmError::Request{{HttpErrorKind::Timeout, "t"}}).cause(), "t");
  EXPECT_EQ(LlmError(LlmError::Json{{"bad", 0, 0}}).cause(), "bad");
  EXPECT_EQ(LlmError(LlmError::Provider{"p"}).cause(), std::nullopt);
}

// The rows show three outcomes. Any 4xx status is permanent unless it is 408, 409 or 429, or
// unless the retry hint is set, which makes even 404 or 400 retryable. All of 500 to 599 is
// retryable, while 600 falls outside the range and is permanent. Stream, empty-reply,
// context-overflow and cancellation errors are neither retryable nor permanent.
TEST(LlmErrorTest, RetryClasses) {
  struct Case {
    LlmError error;
    bool retryable;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {status_error(404), false, true},
      {status_error(404, true), true, false},
      {status_error(400, true), true, false},
      {status_error(408), true, false},
      {status_error(409), true, false},
      {status_error(429), true, false},
      {status_error(499), false, true},
      {status_error(500), true, false},
      {status_error(599), true, false},
      {status_error(600), false, true},
      {LlmError::Request{{HttpErrorKind::Timeout, ""}}, true, false},
      {LlmError::Request{{HttpErrorKind::Connect, ""}}, true, false},
      {LlmError::Request{{HttpErrorKind::Tls, ""}}, false, true},
      {LlmError::Request{{HttpErrorKind::Transport, ""}}, false, true},
      {LlmError::ApiConnection{""}, true, false},
      {LlmError::ApiTimeout{}, true, false},
      {LlmError::EventSource{""}, false, false},
      {LlmError::ApiEmptyResponse{}, false, false},
      {LlmError::ApiContextOverflow{}, false, false},
      {LlmError::Cancelled{}, false, false},
      {LlmError::Json{}, false, true},
      {LlmError::ApiBusinessError{}, false, true},
      {LlmError::Provider{}, false, true},
      {LlmError::Config{}, false, true},
      {LlmError::SchemaNormalization{}, false, true},
      {LlmError::ToolExecution{}, false, true},
      {LlmError::Mcp{}, false, true},
      {LlmError::NotEventStream{}, false, true},
  };
  for (const auto& c : cases) {
    // The debug form is attached as the failure message so that a failing row can be identified
    // among the many similar rows.
    EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.error.debug();
    EXPECT_EQ(c.error.is_permanent(), c.permanent) << c.error.debug();
  }
}

// Matching ignores letter case and needs a full phrase. "must be a response to" only counts when
// followed by the preceding-message clause, and a tool_call_id only counts with "not found".
TEST(LlmErrorTest, ToolSequenceErrors) {
  struct Case {
    std::string message;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"messages with role 'tool' must be a response to a preceding message with 'tool_calls'",
       true},
      {"Invalid: must be a response to something", false},
      {"tool message only", false},
      {"A TOOL MESSAGE must be followed by tool messages", true},
      {"x tool_calls' must be followed by role 'tool'", true},
      {"tool_use ids must be unique", true},
      {"tool_call_id abc was NOT FOUND", true},
      {"tool_call_id is fine", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_tool_sequence_error(LlmError::ApiStatus{400, c.message, false, std::nullopt}),
              c.expected)
        << c.message;
    // The same messages must classify identically whether they arrive as an HTTP 400 body or as a
    // business error, and never as a stream error.
    EXPECT_EQ(is_tool_sequence_error(LlmError::ApiBusinessError{"1", c.message}), c.expected);
    EXPECT_FALSE(is_tool_sequence_error(LlmError::EventSource{c.message}));
  }
}

TEST(LlmErrorTest, ShouldRetryHeader) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // Only the exact word true in any letter case is accepted. Surrounding spaces, trailing
  // characters or control bytes make the value false rather than trimmed.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"true", true},   {"TRUE", true},
      {"True", true},        {"false", false}, {" true", false},
      {"true ", false},      {"truex", false}, {"tru\x01", false},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    if (c.value) {
      headers.emplace("x-should-retry", *c.value);
    }
    EXPECT_EQ(parse_should_retry(headers), c.expected) << c.value.value_or("<none>");
  }
  // With the key repeated, only the first value is read, so a later false cannot override an
  // earlier true.
  HeaderMap first_wins{{"x-should-retry", "true"}, {"x-should-retry", "false"}};
  EXPECT_TRUE(parse_should_retry(first_wins));
}

TEST(LlmErrorTest, RetryAfterHeader) {
  struct Case {
    std::string value;
    std::optional<seconds> expected;
  };
  // An optional single plus sign and surrounding spaces or tabs are allowed, and the rest must be
  // plain decimal seconds. Values above 120 are clamped to 120, so 300, 3600 and even the largest
  // 64-bit unsigned value all yield 120. A 20-digit value beyond 64 bits is rejected outright, as
  // are signs, fractions, units and date forms.
  const std::vector<Case> cases = {
      {"7", seconds(7)},
      {"+7", seconds(7)},
      {" +30 ", seconds(30)},
      {"\t300 ", seconds(120)},
      {"0", seconds(0)},
      {"3600", seconds(120)},
      {"18446744073709551615", seconds(120)},
      {"30s", std::nullopt},
      {"-5", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"++5", std::nullopt},
      {"5\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderMap headers{{"retry-after", c.value}};
    EXPECT_EQ(parse_retry_after(headers), c.expected) << c.value;
  }
  // A missing header yields nullopt rather than zero, so the caller can tell "no advice" from
  // "retry at once".
  EXPECT_EQ(parse_retry_after({}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::lm_bridge
