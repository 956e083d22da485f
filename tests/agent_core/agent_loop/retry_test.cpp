/*
 * Tests for retry::llm_retry_backoff and retry::with_retry. The back-off starts at 0.5 s and
 * doubles per attempt up to a cap of 32 s, with attempt 0 treated like attempt 1. A draw u from
 * [0, 1) stretches the wait by 1 + u/4, and a positive server wait replaces both the base and the
 * jitter. with_retry makes up to kMaxAttempts (10) requests. Before each retry it waits on the
 * injected clock and then announces the retry, either to the log or to a retry sink. Errors that
 * another attempt cannot mend are returned after one request. RecordingClock records each wait
 * instead of sleeping, and FakeRandom seeded with kSeed makes the jitter reproducible.
 */
#include "agent_core/agent_loop/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_core/agent_loop/loop_fixture.h"
#include "platform/cancel_flag.h"
#include "platform/fake_random.h"
#include "platform/log.h"

namespace quorvel::agent_core {
namespace {

using conversation::Message;
using conversation::Role;
using lm_bridge::LlmError;
using std::chrono::nanoseconds;
using test_support::error_reply;
using test_support::FakeProvider;
using testing::adapter_for;
using testing::EnvGuard;
using testing::RecordingClock;
using testing::text_reply;

constexpr std::uint64_t kSeed = 42;

// Converts fractional seconds to nanoseconds so expected waits can be compared exactly with the
// durations RecordingClock records.
nanoseconds seconds_to_ns(double seconds) {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

// The jittered back-off waits after attempts 1..n, drawn as the wrapper draws them.
std::vector<nanoseconds> backoff_waits(std::uint32_t n) {
  // A fresh generator with the fixture's seed replays the same draws. Its values match the
  // wrapper's only while the fixture's random_ has not been drawn from in the same test.
  platform::FakeRandom random(kSeed);
  std::vector<nanoseconds> waits;
  for (std::uint32_t attempt = 1; attempt <= n; ++attempt) {
    waits.push_back(
        seconds_to_ns(retry::llm_retry_backoff(attempt, std::nullopt, random.uniform01())));
  }
  return waits;
}

TEST(RetryBackoff, DoublesFromHalfASecondUpTo32WithAQuarterOfJitter) {
  struct Case {
    std::uint32_t attempt;
    double base;
  };
  // Bases per attempt: 0 and 1 give 0.5, each later attempt doubles the wait, and from 7 on,
  // including 9 and 60, the wait stays at the 32 s cap.
  const std::vector<Case> cases = {{0, 0.5}, {1, 0.5}, {2, 1},  {3, 2},  {4, 4},
                                   {5, 8},   {6, 16},  {7, 32}, {9, 32}, {60, 32}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(retry::llm_retry_backoff(c.attempt, std::nullopt, 0.0), c.base) << c.attempt;
    // A draw of 0.5 adds a quarter of half the base. For attempt 3: 2 * 1.125 = 2.25 s.
    EXPECT_DOUBLE_EQ(retry::llm_retry_backoff(c.attempt, std::nullopt, 0.5), c.base * 1.125)
        << c.attempt;
  }
  // A server's wait is taken exactly; zero counts as none.
  EXPECT_DOUBLE_EQ(retry::llm_retry_backoff(3, std::chrono::seconds(5), 0.9), 5.0);
  EXPECT_DOUBLE_EQ(retry::llm_retry_backoff(3, std::chrono::milliseconds(1500), 0.9), 1.5);
  // A zero server wait falls back to the attempt-1 back-off: 0.5 * 1.125 = 0.5625 s.
  EXPECT_DOUBLE_EQ(retry::llm_retry_backoff(1, nanoseconds(0), 0.5), 0.5625);
}

// The warnings the wrapper logged, in order.
std::vector<std::string> retry_warnings(const platform::testing::LogCapture& log) {
  std::vector<std::string> texts;
  for (const auto& record : log.records()) {
    // Only Warn records from the retry target count, so other logging cannot upset the expected
    // list.
    if (record.target == retry::kLogTarget && record.level == platform::LogLevel::Warn) {
      texts.push_back(record.text);
    }
  }
  return texts;
}

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_model_variables(); }

  tl::expected<ModelReply, LlmError> request(const CancelHandle& cancel = nullptr) {
    auto adapter = adapter_for(server_);
    const std::vector<Message> messages = {Message::text(Role::User, "hi")};
    // The clock and random source are passed last, so no real sleeping happens and the jitter is
    // reproducible.
    return retry::with_retry(*adapter, messages, {}, {}, cancel, {&clock_, &random_});
  }

  EnvGuard env_;
  FakeProvider server_;
  RecordingClock clock_;
  platform::FakeRandom random_{kSeed};
};

TEST_F(RetryTest, TransientFailuresAreRetriedWithBackoff) {
  server_.enqueue(error_reply(503, "busy"));
  server_.enqueue(error_reply(503, "busy"));
  server_.enqueue(text_reply("finally"));
  auto reply = request();
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(server_.requests().size(), 3U);
  // Two failures cause two waits, equal to the back-offs for attempts 1 and 2.
  EXPECT_EQ(clock_.sleeps(), backoff_waits(2));
  // Every attempt sends the same body.
  EXPECT_EQ(server_.requests()[0].json, server_.requests()[2].json);
}

TEST_F(RetryTest, TenTransientFailuresGiveTheTenthError) {
  for (int i = 0; i < 10; ++i) {
    server_.enqueue(error_reply(503, "busy " + std::to_string(i)));
  }
  platform::testing::LogCapture log;
  auto reply = request();
  ASSERT_FALSE(reply);
  EXPECT_EQ(server_.requests().size(), 10U);
  EXPECT_EQ(clock_.sleeps(), backoff_waits(9));
  // One warning per wait: none after the tenth attempt.
  const auto warnings = retry_warnings(log);
  ASSERT_EQ(warnings.size(), 9U);
  // The ninth warning announces the tenth attempt, which is the last one allowed.
  EXPECT_TRUE(warnings.back().ends_with("(attempt 10 of 10)")) << warnings.back();
  ASSERT_EQ(reply.error().kind(), LlmError::Kind::ApiStatus);
  // The error returned is the last one, "busy 9", not the first.
  EXPECT_EQ(reply.error().get_if<LlmError::ApiStatus>()->message, "busy 9");
}

TEST_F(RetryTest, ServerRetryAfterIsWaitedExactly) {
  // A zero wait counts as none: the first attempt's back-off applies.
  server_.enqueue(error_reply(429, "slow down", {{"Retry-After", "0"}}));
  // The first wait comes from the back-off because its Retry-After is 0; the second is exactly the
  // server's 2 s.
  server_.enqueue(error_reply(429, "slow down", {{"Retry-After", "2"}}));
  server_.enqueue(text_reply("ok"));
  ASSERT_TRUE(request());
  EXPECT_EQ(clock_.sleeps(),
            (std::vector<nanoseconds>{backoff_waits(1)[0], std::chrono::seconds(2)}));
}

TEST_F(RetryTest, EachWaitIsAnnouncedWithTheErrorAndTheAttemptToCome) {
  {
    platform::testing::LogCapture log;
    server_.enqueue(error_reply(429, "slow down", {{"Retry-After", "2"}}));
    server_.enqueue(error_reply(503, "busy"));
    server_.enqueue(text_reply("ok"));
    ASSERT_TRUE(request());
    EXPECT_EQ(retry_warnings(log),
              (std::vector<std::string>{
                  "LLM error: API returned 429 Too Many Requests: slow down; retrying in 2 s "
                  "(attempt 2 of 10)",
                  // 1 s stretched by the fake random source's first draw.
                  "LLM error: API returned 503 Service Unavailable: busy; retrying in 1.2 s "
                  "(attempt 3 of 10)"}));
  }
  // Nothing is said of an error that is not tried again.
  platform::testing::LogCapture log;
  // A plain 400 error is not retried, so nothing is logged.
  server_.enqueue(error_reply(400, "bad request"));
  ASSERT_FALSE(request());
  EXPECT_TRUE(retry_warnings(log).empty());
}

// The front end hears of each retry itself, and whether the failed attempt had shown anything
// that the reply will not hold; the log then says nothing.
TEST_F(RetryTest, ARetrySinkHearsEachRetryAndWhatWasShown) {
  // The stream shows "partial" and then the connection breaks. That is a connection error, which
  // is retried, and the notice marks its output as discarded.
  auto cut = test_support::sse_reply(
      test_support::sse_body({test_support::text_chunk("partial")}, /*done=*/false));
  cut.cut_short = true;
  server_.enqueue(cut);
  server_.enqueue(error_reply(503, "busy"));
  server_.enqueue(text_reply("ok"));
  std::vector<RetryNotice> notices;
  std::string streamed;
  StreamSinks sinks;
  sinks.on_text = make_sink<TextDeltaSink>([&](std::string_view text) { streamed += text; });
  sinks.on_retry = make_sink<RetrySink>([&](const RetryNotice& n) { notices.push_back(n); });
  platform::testing::LogCapture log;
  auto adapter = adapter_for(server_);
  const std::vector<Message> messages = {Message::text(Role::User, "hi")};
  ASSERT_TRUE(retry::with_retry(*adapter, messages, {}, sinks, nullptr, {&clock_, &random_}));
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[0].attempt, 2U);
  EXPECT_EQ(notices[0].max_attempts, retry::kMaxAttempts);
  EXPECT_TRUE(notices[0].discarded_output);
  EXPECT_TRUE(notices[0].message.starts_with("LLM error: API connection error: "))
      << notices[0].message;
  EXPECT_EQ(notices[1].attempt, 3U);
  EXPECT_FALSE(notices[1].discarded_output);
  EXPECT_TRUE(notices[1].message.starts_with(
      "LLM error: API returned 503 Service Unavailable: busy; retrying in 1"))
      << notices[1].message;
  EXPECT_TRUE(notices[1].message.ends_with(" s (attempt 3 of 10)")) << notices[1].message;
  // Text from a failed attempt is not withdrawn from the sink, so "partial" stays ahead of "ok".
  // The notice's discarded_output flag is how the front end learns that the text is stale.
  EXPECT_EQ(streamed, "partialok");
  // With a retry sink present, no retry warnings are logged.
  EXPECT_TRUE(retry_warnings(log).empty());
}

TEST_F(RetryTest, ErrorsAnotherAttemptCannotMendComeBackAtOnce) {
  struct Case {
    const char* name;
    test_support::ScriptedReply reply;
    LlmError::Kind kind;
  };
  // A stream holding only a finish chunk has no content and is classed as ApiEmptyResponse.
  auto empty =
      test_support::sse_reply(test_support::sse_body({test_support::finish_chunk("stop")}));
  const std::vector<Case> cases = {
      {"400", error_reply(400, "bad request"), LlmError::Kind::ApiStatus},
      {"overflow", error_reply(400, "maximum context length exceeded"),
       LlmError::Kind::ApiContextOverflow},
      {"overflow with a retryable status", error_reply(503, "prompt is too long"),
       LlmError::Kind::ApiContextOverflow},
      {"empty reply", empty, LlmError::Kind::ApiEmptyResponse},
  };
  for (const auto& c : cases) {
    // Each case gets its own server and clock, so the counts of requests and waits belong to that
    // case alone.
    FakeProvider server;
    server.enqueue(c.reply);
    server.enqueue(text_reply("never asked"));
    RecordingClock clock;
    auto adapter = adapter_for(server);
    const std::vector<Message> messages = {Message::text(Role::User, "hi")};
    auto reply = retry::with_retry(*adapter, messages, {}, {}, nullptr, {&clock, &random_});
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind(), c.kind) << c.name;
    EXPECT_EQ(server.requests().size(), 1U) << c.name;
    EXPECT_TRUE(clock.sleeps().empty()) << c.name;
  }
}

TEST_F(RetryTest, CancelBeforeTheFirstAttemptAsksNothing) {
  auto cancel = std::make_shared<platform::CancelFlag>();
  cancel->set();
  auto reply = request(cancel);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), LlmError::Kind::Cancelled);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RetryTest, CancelDuringTheWaitEndsItAtOnce) {
  auto cancel = std::make_shared<platform::CancelFlag>();
  // The clock sets the flag during the first wait. sleep_for then reports the cancel, and
  // with_retry stops without a second request.
  clock_.cancel_on_sleep(cancel);
  server_.enqueue(error_reply(503, "busy"));
  server_.enqueue(text_reply("never asked"));
  auto reply = request(cancel);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), LlmError::Kind::Cancelled);
  EXPECT_EQ(server_.requests().size(), 1U);
  EXPECT_EQ(clock_.sleeps().size(), 1U);
}

}  // namespace
}  // namespace quorvel::agent_core
