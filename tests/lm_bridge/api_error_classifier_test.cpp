/*
 * Checks classify_api_error, which turns an HTTP status and a response body into an LlmError kind,
 * along with the body probes it relies on. A context overflow is chosen from status 413, phrases
 * matched in the body regardless of case, or particular error codes. Business errors come from
 * particular codes given as strings or from the quota error type. Anything else becomes ApiStatus,
 * which carries the status, the raw body and the retry hint.
 */
#include "lm_bridge/api_error_classifier.h"

#include <gtest/gtest.h>

namespace quorvel::lm_bridge {
namespace {

// A code counts only as a whole token: digits inside a longer id or number such as 12612 do not.
// 1261 counts as a number, a string or in free text, but 1113 counts only as a string; as a number
// it stays ApiStatus.
TEST(ApiErrorClassifierTest, SortsBodiesIntoVariants) {
  using Kind = LlmError::Kind;
  struct Case {
    std::uint16_t status;
    std::string body;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {413, "", Kind::ApiContextOverflow},
      {400, R"({"error":{"message":"Prompt is TOO LONG for this model"}})",
       Kind::ApiContextOverflow},
      {400, "This model's maximum context length is 8192", Kind::ApiContextOverflow},
      {400, "input Exceeds The Model Specification", Kind::ApiContextOverflow},
      {400, "exceeded model token limit", Kind::ApiContextOverflow},
      {400, R"({"error":{"code":1261}})", Kind::ApiContextOverflow},
      {400, R"({"error":{"code":"1261","message":"x"}})", Kind::ApiContextOverflow},
      {400, "error 1261: prompt", Kind::ApiContextOverflow},
      // A request id that merely contains the digits is no overflow code.
      {429, R"({"error":{"message":"rate limited"},"request_id":"req-8812610"})", Kind::ApiStatus},
      {429, "id 12612", Kind::ApiStatus},
      {400, R"({"error":{"code":"context_length_exceeded"}})", Kind::ApiContextOverflow},
      {400, R"({"error":{"code":"context_overflow"}})", Kind::ApiContextOverflow},
      {400, R"({"error":{"code":"max_tokens"}})", Kind::ApiContextOverflow},
      {400, R"({"error":{"code":"1113","message":"Insufficient balance"}})",
       Kind::ApiBusinessError},
      {400, R"({"error":{"code":"1321"}})", Kind::ApiBusinessError},
      {400, R"({"error":{"code":"1322"}})", Kind::ApiStatus},
      {429, R"({"error":{"type":"exceeded_current_quota_error","message":"quota"}})",
       Kind::ApiBusinessError},
      {400, R"({"error":{"code":1113}})", Kind::ApiStatus},
      {500, "not json at all", Kind::ApiStatus},
      {503, "", Kind::ApiStatus},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_api_error(c.status, c.body, false).kind(), c.kind) << c.body;
  }
}

// The display shows the code in parentheses before the message. When the message is not a string,
// the whole body becomes the message, and a quota-type error with no code takes the type as its
// code.
TEST(ApiErrorClassifierTest, BusinessErrorCarriesCodeAndMessage) {
  auto error = classify_api_error(
      400, R"({"error":{"code":"1308","type":"exceeded_current_quota_error","message":"limit"}})",
      false);
  ASSERT_EQ(error.kind(), LlmError::Kind::ApiBusinessError);
  EXPECT_EQ(error.display(), "API business error (1308): limit");

  const std::string no_message = R"({"error":{"code":"1113","message":7}})";
  auto whole = classify_api_error(400, no_message, false);
  ASSERT_EQ(whole.kind(), LlmError::Kind::ApiBusinessError);
  EXPECT_EQ(whole.get_if<LlmError::ApiBusinessError>()->message, no_message);

  auto quota = classify_api_error(
      429, R"({"error":{"type":"exceeded_current_quota_error","message":"q"}})", false);
  EXPECT_EQ(quota.get_if<LlmError::ApiBusinessError>()->code, "exceeded_current_quota_error");
}

// The retry hint is carried over unchanged, retry_after stays unset, and status 413 is an overflow
// whatever the hint says.
TEST(ApiErrorClassifierTest, StatusErrorKeepsBodyAndHint) {
  auto error = classify_api_error(429, "Slow Down", true);
  const auto* status = error.get_if<LlmError::ApiStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 429);
  EXPECT_EQ(status->message, "Slow Down");
  EXPECT_TRUE(status->retry_hint);
  EXPECT_EQ(status->retry_after, std::nullopt);
  EXPECT_EQ(classify_api_error(413, "", true).kind(), LlmError::Kind::ApiContextOverflow);
}

// The message is read only when "error" is an object, malformed JSON gives no message, and a field
// matches only when it is a string equal to the given text.
TEST(ApiErrorClassifierTest, Probes) {
  EXPECT_EQ(api_error_message(R"({"error":{"message":"m"}})"), "m");
  EXPECT_EQ(api_error_message(R"({"error":"m"})"), std::nullopt);
  EXPECT_EQ(api_error_message("{"), std::nullopt);
  EXPECT_TRUE(api_error_field_is(R"({"error":{"code":"x"}})", "code", "x"));
  EXPECT_FALSE(api_error_field_is(R"({"error":{"code":1}})", "code", "1"));
  EXPECT_EQ(business_error_code(R"({"error":{"code":"1310"}})"), "1310");
  EXPECT_TRUE(is_context_overflow_code(R"({"error":{"code":"max_tokens"}})"));
}

}  // namespace
}  // namespace quorvel::lm_bridge
