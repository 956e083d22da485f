/*
 * Tests for summarize_history, which moves one OverflowStage at a time through a ladder: Trim80,
 * Trim70ToolResultsFirst, Summary, Exhausted, and after Exhausted an ApiContextOverflow error. The
 * fixture keeps the stage in stage_ and passes it to each call, so one test can climb the ladder
 * by calling recover repeatedly. Only the Summary rung talks to the model: it sends one user
 * message holding kSummaryPrompt and a transcript to the fake provider. When that request
 * overflows or comes back blank, the oldest exchange is dropped and it is asked again, up to six
 * requests in all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_core/agent_loop/loop_fixture.h"
#include "agent_core/agent_loop/overflow_recovery.h"
#include "agent_core/context/conversation_context.h"
#include "lm_bridge/content_text.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

using agent_loop::OverflowStage;
using agent_loop::summarize_history;
using conversation::Message;
using conversation::Role;
using lm_bridge::LlmError;
using test_support::error_reply;
using test_support::FakeProvider;
using testing::adapter_for;
using testing::EnvGuard;
using testing::text_reply;

// The text of a wire message's content, a string or a list of text parts.
std::string wire_text(const nlohmann::json& message) {
  // Content is either a plain string or an array of parts; a part without a "text" key adds
  // nothing to the result.
  const auto& content = message.at("content");
  if (content.is_string()) {
    return content.get<std::string>();
  }
  std::string text;
  for (const auto& part : content) {
    text += part.value("text", "");
  }
  return text;
}

class OverflowTest : public ::testing::Test {
 protected:
  // Clearing the model variables keeps the request body, for example max_completion_tokens,
  // independent of the environment the tests run in.
  void SetUp() override { env_.clear_model_variables(); }

  // `exchanges` user/assistant pairs, each message `bytes` long.
  void fill(ConversationContext& context, int exchanges, std::size_t bytes) {
    // Each exchange adds two messages, so the history holds 2 * exchanges entries. The u<i>/a<i>
    // prefixes let tests look for "User: u0" to see whether the oldest exchange reached the
    // transcript.
    for (int i = 0; i < exchanges; ++i) {
      context.push(Message::text(Role::User, "u" + std::to_string(i) + std::string(bytes, 'x')));
      context.push(
          Message::text(Role::Assistant, "a" + std::to_string(i) + std::string(bytes, 'y')));
    }
  }

  tl::expected<void, LlmError> recover(ConversationContext& context,
                                       const CancelHandle& cancel = nullptr) {
    // summarize_history advances stage_ in place, so repeated calls walk the ladder.
    return summarize_history(*adapter_, stage_, context, cancel);
  }

  EnvGuard env_;
  FakeProvider server_;
  std::shared_ptr<LlmAdapter> adapter_ = adapter_for(server_);
  OverflowStage stage_ = OverflowStage::Trim80;
};

TEST_F(OverflowTest, LadderTrimsTo80Then70ThenSummarisesThenGivesUp) {
  // The window is 1000 tokens. Twenty exchanges of about 200-byte messages estimate above 2000
  // tokens, so the first rung must bring the history down to 80 %, that is 800 tokens.
  ConversationContext context("system", 1000);
  fill(context, 20, 200);
  ASSERT_GT(context.estimated_tokens(), 2000U);

  ASSERT_TRUE(recover(context));
  EXPECT_EQ(stage_, OverflowStage::Trim70ToolResultsFirst);
  EXPECT_LE(context.estimated_tokens(), 800U);

  // The second rung takes only tool results, oldest first.
  for (int i = 0; i < 3; ++i) {
    // Three 1000-byte tool results are added on top. The second rung must remove exactly these
    // three and keep every other message.
    context.push(Message::tool_result("c" + std::to_string(i), std::string(1000, 't')));
  }
  const std::size_t others = context.history().size() - 3;
  ASSERT_TRUE(recover(context));
  EXPECT_EQ(stage_, OverflowStage::Summary);
  EXPECT_EQ(context.history().size(), others);
  for (const auto& message : context.history()) {
    EXPECT_NE(message.role, Role::Tool);
  }

  // The transcript is taken before the summary step replaces the history, because the request must
  // equal kSummaryPrompt, a blank line and this transcript.
  const std::string transcript = render_transcript(context.history());
  // The answer is padded with spaces and newlines. The last message ends in "\nthe plan", which
  // shows the summary is trimmed before it is stored.
  server_.enqueue(text_reply("  \n the plan \n"));
  ASSERT_TRUE(recover(context));
  EXPECT_EQ(stage_, OverflowStage::Exhausted);
  ASSERT_EQ(server_.requests().size(), 1U);
  const auto body = server_.requests()[0].json;
  ASSERT_EQ(body.at("messages").size(), 1U);
  EXPECT_EQ(body["messages"][0].at("role"), "user");
  EXPECT_EQ(wire_text(body["messages"][0]),
            std::string(agent_loop::kSummaryPrompt) + "\n\n" + transcript);
  EXPECT_EQ(body.at("max_completion_tokens"), 4096);
  EXPECT_FALSE(body.contains("tools"));
  const std::string last = lm_bridge::message_text(context.history().back());
  EXPECT_TRUE(last.ends_with("\nthe plan")) << last;

  // At Exhausted no request goes out; the request count stays at 1.
  auto exhausted = recover(context);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind(), LlmError::Kind::ApiContextOverflow);
  EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(OverflowTest, TrimUnderTheTargetStillUsesTheRung) {
  // The window is large, so trimming removes nothing, yet the stage still moves on to the next
  // rung.
  ConversationContext context("system", 128000);
  fill(context, 2, 10);
  const auto before = context.history();
  ASSERT_TRUE(recover(context));
  EXPECT_EQ(context.history(), before);
  EXPECT_EQ(stage_, OverflowStage::Trim70ToolResultsFirst);
}

TEST_F(OverflowTest, SummaryOfAnEmptyHistoryAsksNothing) {
  ConversationContext context("system", 1000);
  // With an empty history the Summary rung sends nothing, yet it reports success and moves to
  // Exhausted.
  stage_ = OverflowStage::Summary;
  ASSERT_TRUE(recover(context));
  EXPECT_EQ(stage_, OverflowStage::Exhausted);
  EXPECT_TRUE(server_.requests().empty());
}

// Seven errors are queued but only six are used: the first request plus five shrinking retries.
// The failure leaves the stage at Summary and keeps all 10 messages.
TEST_F(OverflowTest, OverflowingSummaryShrinksFiveTimesThenFails) {
  ConversationContext context("system", 128000);
  fill(context, 5, 10);
  stage_ = OverflowStage::Summary;
  for (int i = 0; i < 7; ++i) {
    server_.enqueue(error_reply(400, "maximum context length exceeded"));
  }
  auto result = recover(context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LlmError::Kind::ApiContextOverflow);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6U);
  // Each retry leaves out the oldest exchange.
  EXPECT_NE(wire_text(requests[0].json["messages"][0]).find("User: u0"), std::string::npos);
  EXPECT_EQ(wire_text(requests[1].json["messages"][0]).find("User: u0"), std::string::npos);
  EXPECT_EQ(stage_, OverflowStage::Summary);
  EXPECT_EQ(context.history().size(), 10U);
}

// A single message cannot be shrunk further, so the first overflow is final.
TEST_F(OverflowTest, OverflowWithOneMessageLeftFailsAtOnce) {
  ConversationContext context("system", 128000);
  context.push(Message::text(Role::User, "only"));
  stage_ = OverflowStage::Summary;
  server_.enqueue(error_reply(400, "maximum context length exceeded"));
  ASSERT_FALSE(recover(context));
  EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(OverflowTest, BlankSummariesShrinkTheInputWithinTheSameCap) {
  ConversationContext context("system", 128000);
  fill(context, 10, 10);
  stage_ = OverflowStage::Summary;
  for (int i = 0; i < 10; ++i) {
    // Ten blank answers are queued and the cap uses six of them.
    server_.enqueue(text_reply(" \n "));
  }
  ASSERT_TRUE(recover(context));
  // Blank answers count against the cap too, so a model that keeps answering blank is asked six
  // times in all; the last blank answer stands for a missing summary.
  EXPECT_EQ(server_.requests().size(), 6U);
  EXPECT_EQ(stage_, OverflowStage::Exhausted);
  const std::string last = lm_bridge::message_text(context.history().back());
  EXPECT_TRUE(last.ends_with("\n(no summary available)")) << last;
}

TEST_F(OverflowTest, BlankThenRealSummary) {
  ConversationContext context("system", 128000);
  fill(context, 3, 10);
  stage_ = OverflowStage::Summary;
  // The blank first answer costs a retry and drops the oldest exchange; the second answer becomes
  // the summary.
  server_.enqueue(text_reply(""));
  server_.enqueue(text_reply("done so far"));
  ASSERT_TRUE(recover(context));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(wire_text(requests[1].json["messages"][0]).find("User: u0"), std::string::npos);
  EXPECT_TRUE(lm_bridge::message_text(context.history().back()).ends_with("\ndone so far"));
}

// An empty answer with one message left still moves the stage to Exhausted, and one message
// remains in the history.
TEST_F(OverflowTest, EmptyAnswerForOneMessageLeavesTheHistory) {
  ConversationContext context("system", 128000);
  context.push(Message::text(Role::User, "only"));
  stage_ = OverflowStage::Summary;
  auto empty_text = test_support::sse_reply(
      test_support::sse_body({test_support::text_chunk(""), test_support::finish_chunk("stop")}));
  server_.enqueue(empty_text);
  ASSERT_TRUE(recover(context));
  EXPECT_EQ(context.history().size(), 1U);
  EXPECT_EQ(stage_, OverflowStage::Exhausted);
}

TEST_F(OverflowTest, SummaryErrorsLeaveHistoryAndStage) {
  ConversationContext context("system", 128000);
  fill(context, 2, 10);
  const auto before = context.history();
  stage_ = OverflowStage::Summary;
  auto cancel = std::make_shared<platform::CancelFlag>();
  // The cancel flag is already set, so the summary request fails as Cancelled. Neither the history
  // nor the stage changes.
  cancel->set();
  auto result = recover(context, cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LlmError::Kind::Cancelled);
  EXPECT_EQ(context.history(), before);
  EXPECT_EQ(stage_, OverflowStage::Summary);
}

}  // namespace
}  // namespace quorvel::agent_core
