/*
 * Tests for run_turn, which runs one agent turn. Each step checks the step limit and the cancel
 * flag and sends the context to the model through LlmAdapter. It appends the assistant reply, runs
 * the reply's tool calls from the shared registry, appends their results, and keeps going until a
 * reply needs no further step. The TurnTest fixture registers an "echo" tool, pushes one user
 * message, and builds a TurnInput from its members, with RecordingClock and FakeRandom as pacing
 * so retries never really sleep. The tests also cover cancelling at different points, retrying
 * broken replies, the overflow ladder, limits on repeated calls, deferred and hidden tools, blob
 * storage of long results, and holding a turn open for background subagents through HoldTest.
 */
#include "agent_core/agent_loop/run_turn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/agent_loop/loop_fixture.h"
#include "agent_core/agent_loop/overflow_recovery.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/context/conversation_context.h"
#include "agent_core/context/tool_selection_state.h"
#include "agent_core/permissions/permission_policy.h"
#include "agent_core/tools/scripted_tool.h"
#include "lm_bridge/content_text.h"
#include "platform/cancel_flag.h"
#include "platform/fake_random.h"
#include "platform/log.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using agent_loop::run_turn;
using conversation::FinishReason;
using conversation::Message;
using conversation::Role;
using lm_bridge::LlmError;
using nlohmann::json;
using test_support::error_reply;
using test_support::FakeProvider;
using test_support::finish_chunk;
using test_support::sse_body;
using test_support::sse_reply;
using test_support::text_chunk;
using test_support::tool_call_chunk;
using testing::adapter_for;
using testing::EnvGuard;
using testing::RecordingClock;
using testing::ScriptedTool;
using testing::text_reply;
using testing::tool_call_reply;

// The error body that the provider code classes as a context overflow.
constexpr const char* kOverflowBody = "maximum context length exceeded";

// Builds a reply with the given text and finish reason but no usage chunk.
test_support::ScriptedReply reply_with_finish(std::string text, std::string finish) {
  return sse_reply(sse_body({text_chunk(text), finish_chunk(finish)}));
}

// Returns an empty list when the request sent no "tools" key.
std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> names;
  if (body.contains("tools")) {
    for (const auto& tool : body["tools"]) {
      names.push_back(tool["function"]["name"].get<std::string>());
    }
  }
  return names;
}

std::vector<Role> roles(const std::vector<Message>& history) {
  std::vector<Role> out;
  for (const auto& message : history) {
    out.push_back(message.role);
  }
  return out;
}

class TurnTest : public ::testing::Test {
 protected:
  // Every TurnTest begins with "echo" offered and history[0] holding the user's message.
  void SetUp() override {
    env_.clear_model_variables();
    add_tool("echo");
    context_.push(Message::text(Role::User, "please help"));
  }

  void add_tool(std::string name, ScriptedTool::Body body = {}) {
    auto tool = testing::scripted_tool({.name = std::move(name), .body = std::move(body)});
    registry_->with([&](ToolRegistry& r) { r.register_tool(tool); });
  }

  // Callers may adjust the sinks, observers or model on the returned input before passing it to
  // run_turn.
  TurnInput input(std::uint32_t max_steps = 100) {
    return TurnInput{.context = context_,
                     .registry = registry_,
                     .tool_context = tool_context_,
                     .permission_policy = *policy_,
                     .cancel = cancel_,
                     .max_steps = max_steps,
                     .model = adapter_,
                     .pacing = {&clock_, &random_}};
  }

  tl::expected<TurnOutcome, AgentError> run(std::uint32_t max_steps = 100) {
    return run_turn(input(max_steps));
  }

  // Serves `reply` on a connection that stays open and cancels the turn at its first text.
  tl::expected<TurnOutcome, AgentError> run_cancelled_at_first_text(
      test_support::ScriptedReply reply) {
    // hold_open keeps the connection open after the body has been sent. The cancel from the text
    // sink therefore arrives while the transfer is still running, and whether the finish reason
    // has already arrived decides the result.
    reply.hold_open = std::chrono::seconds(20);
    server_.enqueue(std::move(reply));
    auto in = input();
    in.sinks.on_text =
        make_sink<TextDeltaSink>([cancel = cancel_](std::string_view) { cancel->set(); });
    return run_turn(std::move(in));
  }

  std::vector<test_support::RecordedRequest> requests() const { return server_.requests(); }

  EnvGuard env_;
  FakeProvider server_;
  std::shared_ptr<LlmAdapter> adapter_ = adapter_for(server_);
  ConversationContext context_{"You are a test.", 128000};
  SharedToolRegistry registry_ = std::make_shared<LockedToolRegistry>();
  ToolContext tool_context_;
  std::shared_ptr<permissions::PermissionPolicy> policy_ =
      permissions::PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
  CancelHandle cancel_ = std::make_shared<platform::CancelFlag>();
  RecordingClock clock_;
  platform::FakeRandom random_{7};
};

TEST_F(TurnTest, ToolCallItsResultAndTheFinalText) {
  server_.enqueue(tool_call_reply("call_1", "echo", R"({"x":1})"));
  server_.enqueue(text_reply("all done"));
  std::vector<std::string> streamed;
  std::vector<TurnEvent> events;
  std::vector<std::vector<std::string>> offered;
  int responses = 0;
  auto in = input();
  in.sinks.on_text =
      make_sink<TextDeltaSink>([&](std::string_view d) { streamed.emplace_back(d); });
  in.observers.on_event = std::make_shared<const std::function<void(const TurnEvent&)>>(
      [&](const TurnEvent& e) { events.push_back(e); });
  in.observers.on_tools = std::make_shared<
      const std::function<void(std::uint32_t, const std::vector<conversation::Tool>&)>>(
      [&](std::uint32_t, const std::vector<conversation::Tool>& tools) {
        std::vector<std::string> names;
        for (const auto& t : tools) names.push_back(t.name);
        offered.push_back(names);
      });
  in.observers.on_response = std::make_shared<const std::function<void(const ModelReply&)>>(
      [&](const ModelReply&) { ++responses; });

  auto outcome = run_turn(std::move(in));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(lm_bridge::message_text(outcome->message), "all done");
  EXPECT_EQ(outcome->finish_reason, FinishReason::Stop);
  // Two model requests make two steps. The usage of 15 comes from the final text reply, because
  // tool_call_reply carries no usage chunk.
  EXPECT_EQ(outcome->steps, 2U);
  EXPECT_EQ(outcome->usage.total_tokens, 15U);

  const auto& history = context_.history();
  ASSERT_EQ(roles(history),
            (std::vector<Role>{Role::User, Role::Assistant, Role::Tool, Role::Assistant}));
  EXPECT_EQ(history[1].tool_calls.at(0).name, "echo");
  EXPECT_EQ(history[2].tool_call_id, "call_1");
  EXPECT_EQ(lm_bridge::message_text(history[2]), R"(echo {"x":1})");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(tool_names(sent[0].json), std::vector<std::string>{"echo"});
  const json& first = sent[0].json["messages"];
  // The system prompt from the context comes first on the wire, ahead of the history.
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[0]["role"], "system");
  EXPECT_EQ(first[1]["role"], "user");
  const json& second = sent[1].json["messages"];
  ASSERT_EQ(second.size(), 4U);
  EXPECT_EQ(second[2]["role"], "assistant");
  EXPECT_EQ(second[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(second[2]["tool_calls"][0]["function"]["arguments"], R"({"x":1})");
  EXPECT_EQ(second[3]["role"], "tool");
  EXPECT_EQ(second[3]["tool_call_id"], "call_1");
  EXPECT_EQ(second[3]["content"], R"(echo {"x":1})");

  // The tool-call reply has no text, so only the final answer reaches the text sink.
  EXPECT_EQ(streamed, std::vector<std::string>{"all done"});
  EXPECT_EQ(responses, 2);
  // The tools are reported once per step, before each request.
  EXPECT_EQ(offered, (std::vector<std::vector<std::string>>{{"echo"}, {"echo"}}));
  // Steps are numbered from 0, and each step reports its start and then its finish reason.
  EXPECT_EQ(events, (std::vector<TurnEvent>{
                        TurnStepStarted{0}, TurnFinishReason{0, FinishReason::ToolCalls},
                        TurnStepStarted{1}, TurnFinishReason{1, FinishReason::Stop}}));
}

TEST_F(TurnTest, StepLimitCountsSteps) {
  struct Case {
    std::uint32_t max_steps;
    std::size_t requests;
  };
  // With 0 steps the turn fails before any request. With 3 steps, three tool steps run and the
  // fourth is refused, because the model keeps calling tools.
  for (const auto& c : std::vector<Case>{{0, 0}, {3, 3}}) {
    FakeProvider server;
    for (int i = 0; i < 5; ++i) {
      server.enqueue(tool_call_reply("call_" + std::to_string(i), "echo",
                                     R"({"n":)" + std::to_string(i) + "}"));
    }
    ConversationContext context("system", 128000);
    context.push(Message::text(Role::User, "go"));
    auto turn = run_turn(TurnInput{.context = context,
                                   .registry = registry_,
                                   .tool_context = tool_context_,
                                   .permission_policy = *policy_,
                                   .cancel = cancel_,
                                   .max_steps = c.max_steps,
                                   .model = adapter_for(server)});
    ASSERT_FALSE(turn) << c.max_steps;
    EXPECT_EQ(turn.error().display(), "Max turns exceeded");
    EXPECT_EQ(server.requests().size(), c.requests) << c.max_steps;
    // One user message, then an assistant message and its result per step.
    EXPECT_EQ(context.history().size(), 1 + 2 * c.requests) << c.max_steps;
  }
}

TEST_F(TurnTest, CancelAtTheStepHeadInterruptsBeforeAnyRequest) {
  // The flag is already set, so the turn stops before any request and leaves the history as it
  // was.
  cancel_->set();
  auto turn = run();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().display(), "Agent loop interrupted");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(context_.history().size(), 1U);
  // The step limit comes first.
  EXPECT_EQ(run(0).error().kind(), AgentError::Kind::MaxTurnsExceeded);
}

TEST_F(TurnTest, CancelWhileWaitingForTheReplyEndsWithTheStreamingError) {
  auto slow = text_reply("late");
  // The reply head is held back for 20 s, and on_request cancels as soon as the request arrives.
  // The cancel therefore lands while the turn waits for the head and surfaces as the streaming
  // error, not as an interrupt.
  slow.delay_before_head = std::chrono::seconds(20);
  server_.enqueue(slow);
  server_.on_request([cancel = cancel_](const auto&) { cancel->set(); });
  auto turn = run();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().display(), "LLM error: Streaming was cancelled");
  EXPECT_EQ(context_.history().size(), 1U);
}

TEST_F(TurnTest, CancelWhileStreamingStopsTheReply) {
  // The finish reason has not come yet when the cancel does.
  auto turn = run_cancelled_at_first_text(sse_reply(
      sse_body({text_chunk("working"), tool_call_chunk(0, "call_1", "echo", "{}")}, false)));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().display(), "LLM error: Streaming was cancelled");
  EXPECT_EQ(requests().size(), 1U);
  // The cut reply is dropped and its tool call never runs.
  ASSERT_EQ(roles(context_.history()), (std::vector<Role>{Role::User}));
}

TEST_F(TurnTest, ACancelAfterTheReplyFinishedKeepsIt) {
  // The whole reply arrives at once and the connection stays open: the cancel comes after the
  // finish reason, while the transfer is still running.
  auto turn = run_cancelled_at_first_text(text_reply("done"));
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(lm_bridge::message_text(turn->message), "done");
  EXPECT_EQ(roles(context_.history()), (std::vector<Role>{Role::User, Role::Assistant}));
}

// Here the finish reason arrives before the cancel, so the reply is kept. Its call still gets a
// "Tool execution cancelled" result so that the call has an answer, the tool body never runs, and
// the turn ends as interrupted.
TEST_F(TurnTest, AFinishedReplyAfterACancelIsKeptButItsCallsDoNotStart) {
  std::atomic<int> ran{0};
  add_tool("watched",
           [&](const json&, const ToolContext&, const std::string&, const platform::CancelFlag&) {
             ++ran;
             return ToolOutput::success("ran");
           });
  auto turn = run_cancelled_at_first_text(
      sse_reply(sse_body({text_chunk("calling"), tool_call_chunk(0, "call_1", "watched", "{}"),
                          finish_chunk("tool_calls")})));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().display(), "Agent loop interrupted");
  EXPECT_EQ(ran, 0);
  ASSERT_EQ(roles(context_.history()),
            (std::vector<Role>{Role::User, Role::Assistant, Role::Tool}));
  EXPECT_EQ(lm_bridge::message_text(context_.history().back()), "Tool execution cancelled");
}

// A reply whose connection closed before its finish reason or [DONE], cut off mid-body or ending
// cleanly, is a lost connection: retried, and an error when every attempt breaks off.
test_support::ScriptedReply broken_off(bool cut_mid_body) {
  // done=false leaves out [DONE]; cut_short decides whether the body also breaks off in the
  // middle.
  auto reply = sse_reply(sse_body({text_chunk("partial")}, /*done=*/false));
  reply.cut_short = cut_mid_body;
  return reply;
}

TEST_F(TurnTest, AReplyThatBreaksOffIsRetried) {
  // Both kinds of break are retried; the two waits appear on the clock.
  server_.enqueue(broken_off(true));
  server_.enqueue(broken_off(false));
  server_.enqueue(text_reply("whole"));
  auto turn = run();
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(lm_bridge::message_text(turn->message), "whole");
  EXPECT_EQ(requests().size(), 3U);
  EXPECT_EQ(clock_.sleeps().size(), 2U);
  ASSERT_EQ(roles(context_.history()), (std::vector<Role>{Role::User, Role::Assistant}));
  EXPECT_EQ(lm_bridge::message_text(context_.history().back()), "whole");
}

TEST_F(TurnTest, AReplyThatAlwaysBreaksOffIsAnErrorNotAnAnswer) {
  // The two kinds alternate. All ten attempts fail, the turn ends with ApiConnection, and nothing
  // is appended.
  for (int i = 0; i < 10; ++i) server_.enqueue(broken_off(i % 2 == 0));
  auto turn = run();
  ASSERT_FALSE(turn);
  ASSERT_NE(turn.error().llm_error(), nullptr);
  EXPECT_EQ(turn.error().llm_error()->kind(), LlmError::Kind::ApiConnection);
  EXPECT_EQ(requests().size(), 10U);
  EXPECT_EQ(clock_.sleeps().size(), 9U);
  EXPECT_EQ(roles(context_.history()), (std::vector<Role>{Role::User}));
}

TEST_F(TurnTest, ToolSequenceRejectionResendsStrictlyWithinTheStep) {
  const std::string rejection =
      R"({"error":{"message":"An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'"}})";
  // A history that opens with an assistant message: only the strict projection drops it.
  context_ = ConversationContext("You are a test.", 128000);
  context_.push(Message::text(Role::Assistant, "stray"));
  context_.push(Message::text(Role::User, "please help"));

  server_.enqueue(error_reply(400, rejection));
  server_.enqueue(text_reply("recovered"));
  platform::testing::LogCapture capture;
  // The strict resend happens within the same step, so one step is enough.
  auto turn = run(1);
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(turn->steps, 1U);
  ASSERT_EQ(requests().size(), 2U);
  int warnings = 0;
  for (const auto& record : capture.records()) {
    if (record.target == "agent_core::agent_loop::run_turn" &&
        record.text ==
            "Tool-exchange structural error from provider; retrying with orphan tool results "
            "removed") {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  // The resend used the strict projection.
  EXPECT_LT(requests()[1].json["messages"].size(), requests()[0].json["messages"].size());

  // The strict resend is tried only once. If it is refused as well, that refusal ends the turn and
  // the third reply is never requested.
  FakeProvider again;
  again.enqueue(error_reply(400, rejection));
  again.enqueue(error_reply(400, "second refusal"));
  again.enqueue(text_reply("never asked"));
  auto in = input();
  in.model = adapter_for(again);
  auto failed = run_turn(std::move(in));
  ASSERT_FALSE(failed);
  EXPECT_EQ(again.requests().size(), 2U);
  ASSERT_NE(failed.error().llm_error(), nullptr);
  EXPECT_NE(failed.error().display().find("second refusal"), std::string::npos)
      << failed.error().display();
}

TEST_F(TurnTest, OverflowsWalkTheLadderThenEndTheTurn) {
  // The queue is: overflow, overflow, overflow, summary text, overflow. The first two overflows
  // are trimmed and the third leads to the summary request, which is the fourth. The fifth
  // overflow finds the ladder exhausted and ends the turn.
  for (int i = 0; i < 3; ++i) {
    server_.enqueue(error_reply(400, kOverflowBody));
    if (i == 2) {
      server_.enqueue(text_reply("the summary"));
    }
  }
  server_.enqueue(error_reply(400, kOverflowBody));
  auto turn = run();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().display(), "LLM error: Context overflow");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 5U);
  // The fourth request is the summary request.
  const std::string summary_request = sent[3].json["messages"][0]["content"].dump();
  EXPECT_NE(summary_request.find("Summarize the following conversation history"),
            std::string::npos);
  EXPECT_TRUE(lm_bridge::message_text(context_.history().back()).ends_with("\nthe summary"));

  // The next turn starts again at the first rung: one overflow is trimmed, not summarised.
  server_.enqueue(error_reply(400, kOverflowBody));
  server_.enqueue(text_reply("fine"));
  auto next = run();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(requests().size(), 7U);
}

// Twelve identical calls are queued. Reminders are appended to the tool results: none on the
// second, a "repeated" note from the third, a count of 5 on the fifth, and a demand for a final
// answer from the eighth. After the twelfth result the turn ends successfully without requesting
// the thirteenth reply, and the log reports step 11 because steps count from 0.
TEST_F(TurnTest, TwelveIdenticalCallsGetRemindersAndStopTheTurn) {
  for (int i = 0; i < 12; ++i) {
    server_.enqueue(tool_call_reply("c" + std::to_string(i), "echo", R"({"same":true})"));
  }
  server_.enqueue(text_reply("never asked"));
  platform::testing::LogCapture capture;
  auto turn = run(20);
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(turn->steps, 12U);
  EXPECT_EQ(requests().size(), 12U);
  std::vector<std::string> results;
  for (const auto& message : context_.history()) {
    if (message.role == Role::Tool) {
      results.push_back(lm_bridge::message_text(message));
    }
  }
  ASSERT_EQ(results.size(), 12U);
  EXPECT_EQ(results[1].find("<system-reminder>"), std::string::npos);
  EXPECT_NE(results[2].find("repeated several times in a row"), std::string::npos);
  EXPECT_NE(results[4].find("issued 5 times in a row"), std::string::npos) << results[4];
  EXPECT_NE(results[7].find("Write your final response now"), std::string::npos) << results[7];
  EXPECT_NE(results[11].find("Write your final response now"), std::string::npos);
  bool stop_logged = false;
  for (const auto& record : capture.records()) {
    stop_logged |= record.text == "Turn stopped by tool result at step 11";
  }
  EXPECT_TRUE(stop_logged);
}

TEST_F(TurnTest, FinishReasonsThatShapeTheTurn) {
  // Calls announced but none sent: a continuation note and another step.
  server_.enqueue(reply_with_finish("thinking", "tool_calls"));
  server_.enqueue(reply_with_finish("cut", "length"));
  auto turn = run();
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(turn->finish_reason, FinishReason::Length);
  const auto& history = context_.history();
  ASSERT_EQ(history.size(), 4U);
  EXPECT_EQ(lm_bridge::message_text(history[2]), "(continuing after ToolCalls)");

  // An unknown provider finish reason becomes a connection error, and the history stays at four
  // messages.
  server_.enqueue(reply_with_finish("oops", "network_error"));
  auto network = run();
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().display(),
            "LLM error: API connection error: provider reported finish_reason=network_error");
  EXPECT_EQ(context_.history().size(), 4U);
}

TEST_F(TurnTest, ContinuePredicateTakesATextReplyOnToAnotherStep) {
  server_.enqueue(text_reply("first thought"));
  server_.enqueue(text_reply("second thought"));
  int asked = 0;
  auto in = input();
  // The predicate returns true only on its first call, so exactly one extra step runs. turn_usage
  // adds up both replies: 15 + 15 = 30.
  in.observers.continue_turn = std::make_shared<const std::function<bool(const ModelReply&)>>(
      [&asked](const ModelReply&) { return ++asked == 1; });
  auto turn = run_turn(std::move(in));
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(turn->steps, 2U);
  EXPECT_EQ(lm_bridge::message_text(turn->message), "second thought");
  EXPECT_EQ(turn->turn_usage.total_tokens, 30U);
  EXPECT_EQ(roles(context_.history()),
            (std::vector<Role>{Role::User, Role::Assistant, Role::Assistant}));
}

TEST_F(TurnTest, WindowOverrunReplyIsDiscardedWithItsCalls) {
  int echo_runs = 0;
  add_tool("counted",
           [&](const json&, const ToolContext&, const std::string&, const platform::CancelFlag&) {
             ++echo_runs;
             return ToolOutput::success("ran");
           });
  // The window-overrun finish reason discards the reply together with its call, so "counted" never
  // runs. The context is compacted and the next step's answer ends the turn; both requests count
  // as steps.
  server_.enqueue(sse_reply(sse_body(
      {tool_call_chunk(0, "c1", "counted", "{}"), finish_chunk("model_context_window_exceeded")})));
  server_.enqueue(text_reply("after recovery"));
  platform::testing::LogCapture capture;
  auto turn = run();
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(echo_runs, 0);
  EXPECT_EQ(turn->steps, 2U);
  EXPECT_EQ(requests().size(), 2U);
  bool warned = false;
  for (const auto& record : capture.records()) {
    warned |= record.text == "Provider reported a context-window overrun; compacting";
  }
  EXPECT_TRUE(warned);
}

TEST_F(TurnTest, FailedBatchLeavesAbandonedResults) {
  // The second call has malformed JSON arguments, so the turn fails with InvalidArguments. Both
  // calls still receive tool results, keyed "a" and "b", and b's result says it was abandoned.
  server_.enqueue(sse_reply(
      sse_body({tool_call_chunk(0, "a", "echo", "{}"), tool_call_chunk(1, "b", "echo", "{not json"),
                finish_chunk("tool_calls")})));
  auto turn = run();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().kind(), AgentError::Kind::InvalidArguments);
  const auto& history = context_.history();
  ASSERT_EQ(roles(history),
            (std::vector<Role>{Role::User, Role::Assistant, Role::Tool, Role::Tool}));
  EXPECT_EQ(history[1].tool_calls.size(), 2U);
  EXPECT_EQ(history[2].tool_call_id, "a");
  EXPECT_EQ(history[3].tool_call_id, "b");
  EXPECT_NE(lm_bridge::message_text(history[3]).find("abandoned"), std::string::npos);
}

TEST_F(TurnTest, DeferredToolsAreAnnouncedAndOfferedOnceLoaded) {
  add_tool("select_tools");
  add_tool("hidden_gem");
  // A deferred tool is not offered. Instead a System message naming it is placed after the user's
  // message, with select_tools offered alongside the other tools.
  registry_->with([](ToolRegistry& r) { r.defer("hidden_gem"); });
  tool_context_.tool_selection = std::make_shared<ToolSelectionState>();
  server_.enqueue(text_reply("first"));
  server_.enqueue(text_reply("second"));

  ASSERT_TRUE(run());
  EXPECT_EQ(tool_names(requests()[0].json), (std::vector<std::string>{"echo", "select_tools"}));
  const auto& announcement = context_.history()[1];
  EXPECT_EQ(announcement.role, Role::System);
  EXPECT_NE(lm_bridge::message_text(announcement).find("hidden_gem"), std::string::npos);

  // Once the tool is marked as loaded it is offered. The history grows only by the new reply,
  // because the catalogue did not change.
  tool_context_.tool_selection->with([](ToolSelection& s) { s.loaded.insert("hidden_gem"); });
  const auto before = context_.history().size();
  ASSERT_TRUE(run());
  EXPECT_EQ(tool_names(requests()[1].json),
            (std::vector<std::string>{"echo", "select_tools", "hidden_gem"}));
  // Nothing changed in the catalogue, so nothing new is announced.
  EXPECT_EQ(context_.history().size(), before + 1);
}

TEST_F(TurnTest, GoalVisibilityFiltersTheOfferedTools) {
  add_tool("create_goal");
  server_.enqueue(text_reply("ok"));
  auto in = input();
  // Tools for which this predicate returns false are left out of the request.
  in.tool_visible = [](std::string_view name) { return name != "create_goal"; };
  ASSERT_TRUE(run_turn(std::move(in)));
  EXPECT_EQ(tool_names(requests()[0].json), std::vector<std::string>{"echo"});
}

TEST_F(TurnTest, LongToolResultGoesToABlobAndReachesTheModelWhole) {
  // The process id keeps concurrent test runs from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("quorvel-turn-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  context_.set_records_path(dir / "records.jsonl");
  // The result is long enough to be stored as a blob. The history keeps a blob reference, while
  // the request sends the full text.
  const std::string long_text(2001, 'z');
  add_tool("long", [&](const json&, const ToolContext&, const std::string&,
                       const platform::CancelFlag&) { return ToolOutput::success(long_text); });
  server_.enqueue(tool_call_reply("c1", "long", "{}"));
  server_.enqueue(text_reply("read it"));
  ASSERT_TRUE(run());
  const auto& result = context_.history()[2];
  EXPECT_NE(lm_bridge::message_text(result).find("<blob id=\""), std::string::npos);
  // Index 3 is the tool result, after the system, user and assistant messages.
  EXPECT_EQ(requests()[1].json["messages"][3]["content"], long_text);
  fs::remove_all(dir);
}

class HoldTest : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    // The test name is part of the root, so each HoldTest case gets its own task directory.
    root_ = fs::temp_directory_path() /
            ("quorvel-hold-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    manager_ = std::make_shared<BackgroundTaskManager>(root_ / "tasks");
    tool_context_.background = manager_;
  }
  void TearDown() override {
    // The manager is released from both owners before its directory is removed.
    manager_.reset();
    tool_context_.background.reset();
    fs::remove_all(root_);
  }

  TurnInput holding_input() {
    auto in = input();
    in.hold_for_background = true;
    // The turn drains the manager's notifications through this callback while it holds for
    // background work.
    in.take_notices = [manager = manager_] { return manager->drain_notifications(); };
    return in;
  }

  fs::path root_;
  std::shared_ptr<BackgroundTaskManager> manager_;
};

TEST_F(HoldTest, NoticesOfBackgroundSubagentsContinueTheTurn) {
  auto release = std::make_shared<platform::CancelFlag>();
  (void)manager_->spawn_agent("helper", [release](std::shared_ptr<platform::CancelFlag>) {
    release->wait_for(std::chrono::seconds(30));
    return SubagentOutcome{true, "found it"};
  });
  server_.enqueue(text_reply("waiting for the helper"));
  server_.enqueue(text_reply("final answer"));
  auto in = holding_input();
  // The subagent ends while the first reply is handled; its notice is what the turn waits for.
  in.observers.on_response = std::make_shared<const std::function<void(const ModelReply&)>>(
      [this, release](const ModelReply&) {
        if (release->is_set()) return;
        release->set();
        for (int i = 0; i < 500 && manager_->pending_count() == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
  auto turn = run_turn(std::move(in));
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(turn->steps, 2U);
  EXPECT_EQ(lm_bridge::message_text(turn->message), "final answer");
  const auto& history = context_.history();
  ASSERT_EQ(roles(history),
            (std::vector<Role>{Role::User, Role::Assistant, Role::User, Role::Assistant}));
  EXPECT_NE(lm_bridge::message_text(history[2]).find("helper"), std::string::npos);
}

TEST_F(HoldTest, CancelWhileHeldInterruptsTheTurn) {
  // This subagent ends only when it is stopped.
  const std::string id =
      manager_->spawn_agent("slow", [](std::shared_ptr<platform::CancelFlag> stop) {
        stop->wait_for(std::chrono::seconds(30));
        return SubagentOutcome{false, "stopped"};
      });
  server_.enqueue(text_reply("waiting"));
  std::jthread canceller;
  auto in = holding_input();
  in.observers.on_response = std::make_shared<const std::function<void(const ModelReply&)>>(
      [&canceller, cancel = cancel_](const ModelReply&) {
        // A second thread cancels 150 ms after the reply, while the turn is holding for the
        // subagent; the jthread joins when the test ends.
        canceller = std::jthread([cancel] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          cancel->set();
        });
      });
  auto turn = run_turn(std::move(in));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().display(), "Agent loop interrupted");
  EXPECT_EQ(requests().size(), 1U);
  // The subagent is still there to stop after the interrupted turn has returned.
  EXPECT_TRUE(manager_->stop(id));
}

}  // namespace
}  // namespace quorvel::agent_core
