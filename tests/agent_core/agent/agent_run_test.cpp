/*
 * End-to-end tests of Agent::run against the fake model of AgentTest. Each test queues replies on
 * server_, runs with a fresh cancel flag, and checks the history, the requests the server received
 * and, where set, the records file. They cover tool calls and notices from background tasks and
 * scheduled jobs ahead of the input. They also cover active-goal passes and budgets, cancellation,
 * records failures, undo and clear, deferred tool announcements and the subagent model handle.
 * SetClock lets a test move wall time so that a CronStore job comes due.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/agent/agent.h"
#include "agent_core/agent/agent_fixture.h"
#include "agent_core/agent/agent_session.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/planning/cron_store.h"
#include "agent_core/planning/goal_store.h"
#include "agent_core/tools/scripted_tool.h"
#include "conversation/records_line.h"
#include "lm_bridge/content_text.h"
#include "platform/cancel_flag.h"
#include "platform/fake_clock.h"
#include "platform/fake_random.h"
#include "platform/files.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using conversation::Message;
using conversation::Role;
using platform::Clock;
using testing::AgentTest;
using testing::request_messages;
using testing::ScriptedTool;
using testing::text_reply;
using testing::tool_call_reply;

// The system message the tests expect between passes when an active goal named "finish" exists.
constexpr std::string_view kContinue = "Continue pursuing the active goal: finish";

// Every run gets its own unset flag, and a test that sets one sees the run interrupted before any
// request.
CancelHandle fresh_cancel() {
  return std::make_shared<platform::CancelFlag>();
}

// Flattens the history into role and text pairs, so whole messages can be compared with one
// EXPECT_EQ.
std::vector<std::pair<Role, std::string>> roles_and_texts(const Agent& agent) {
  std::vector<std::pair<Role, std::string>> out;
  for (const Message& m : agent.conversation.history()) {
    out.emplace_back(m.role, lm_bridge::message_text(m));
  }
  return out;
}

// The expected history is the input, an assistant message with one tool call, the tool result
// containing "alpha", and the final answer.
TEST_F(AgentTest, RunsAToolCallEndToEndAndRecordsEveryNewMessageOnce) {
  ASSERT_TRUE(platform::write_file_atomic(work_dir() / "notes.txt", "alpha\nbeta\n"));
  server_.enqueue(tool_call_reply("call_1", "read_file", R"({"path":"notes.txt"})"));
  server_.enqueue(text_reply("The file says alpha and beta."));

  const fs::path records = home_.path() / "sessions" / "s.jsonl";
  fs::create_directories(records.parent_path());
  // What is on disk when each request leaves: a process killed while the model answers keeps
  // everything the request was built from.
  std::mutex seen_mutex;
  std::vector<std::size_t> lines_at_request;
  // Records the number of lines on disk as each request is sent, guarded by a mutex because the
  // fake server may call the hook from its own thread.
  server_.on_request([&](const auto&) {
    std::lock_guard lock(seen_mutex);
    lines_at_request.push_back(lines_of(records).size());
  });
  Agent agent = session_sidecars::open(make_agent(), records);
  auto outcome = agent.run("what is in notes.txt?", fresh_cancel(), model_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(lm_bridge::message_text(outcome->message), "The file says alpha and beta.");

  const auto& history = agent.conversation.history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].role, Role::User);
  EXPECT_EQ(history[1].tool_calls.size(), 1u);
  EXPECT_EQ(history[2].role, Role::Tool);
  EXPECT_NE(lm_bridge::message_text(history[2]).find("alpha"), std::string::npos);
  EXPECT_EQ(history[3].role, Role::Assistant);

  // The second request carried the tool's result to the model.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(request_messages(requests[1]).dump().find("beta"), std::string::npos);

  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(lines_at_request, (std::vector<std::size_t>{1, 3}));
  }
  const auto lines = lines_of(records);
  // Each history message appears exactly once in the records, in order and equal to the parsed
  // envelope.
  ASSERT_EQ(lines.size(), history.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto parsed = conversation::records::parse_envelope(lines[i]);
    ASSERT_TRUE(parsed) << lines[i];
    EXPECT_EQ(*parsed, history[i]) << i;
  }

  // A second run appends only its own messages.
  server_.enqueue(text_reply("ok"));
  ASSERT_TRUE(agent.run("thanks", fresh_cancel(), model_));
  // The earlier 4 lines plus the input "thanks" and the reply "ok".
  EXPECT_EQ(lines_of(records).size(), 6u);
}

// The shell task "true" ends and queues notices, which the run moves into the history before "go".
// That gives notice_count + 2 messages, after which the queue is empty.
TEST_F(AgentTest, PendingNoticesEnterBeforeTheInput) {
  Agent agent = make_agent();
  agent.tool_context.background->spawn_shell("true", work_dir(), {}, std::nullopt);
  wait_for_notice(agent);
  const auto notice_count = agent.tool_context.background->pending_count();
  server_.enqueue(text_reply("seen"));
  ASSERT_TRUE(agent.run("go", fresh_cancel(), model_));

  const auto history = roles_and_texts(agent);
  ASSERT_EQ(history.size(), notice_count + 2);
  for (std::size_t i = 0; i < notice_count; ++i) {
    EXPECT_EQ(history[i].first, Role::User);
    EXPECT_NE(history[i].second.find("task-1"), std::string::npos);
  }
  EXPECT_EQ(history[notice_count], std::make_pair(Role::User, std::string("go")));
  EXPECT_EQ(agent.tool_context.background->pending_count(), 0u);
}

// Wall time that the test sets; waits pass in real time in short slices, so a scheduler waiting on
// it wakes soon after the time is moved.
class SetClock final : public platform::Clock {
 public:
  system_time now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  steady_time steady_now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(duration, const platform::CancelFlag* cancel) override {
    if (cancel == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    }
    return !cancel->wait_for(std::chrono::milliseconds(5));
  }
  void set(system_time t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }

 private:
  std::mutex mutex_;
  system_time now_{std::chrono::seconds(1'700'000'030)};
};

TEST_F(AgentTest, ScheduledJobNoticesComeBeforeBackgroundNotices) {
  SetClock clock;
  platform::FakeRandom random;
  Agent agent = make_agent();
  agent.tool_context.cron =
      std::make_shared<CronStore>(agent.tool_context.background, clock, random);
  ASSERT_TRUE(agent.tool_context.cron->add("* * * * *", "true", work_dir(), {}));
  // From 1'700'000'030 to 1'700'000'065 crosses the minute that starts at 1'700'000'040, so the
  // every-minute job comes due.
  clock.set(Clock::system_time{std::chrono::seconds(1'700'000'065)});
  // The fired job runs as a background shell task, whose end queues a notice of its own.
  wait_for_notice(agent);
  ASSERT_EQ(agent.tool_context.cron->pending_count(), 1u);

  server_.enqueue(text_reply("noted"));
  ASSERT_TRUE(agent.run("go", fresh_cancel(), model_));
  const auto history = roles_and_texts(agent);
  // The cron firing notice, then the notice of the task it started, then "go" and the reply.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_TRUE(history[0].second.starts_with("<cron-fire id=\"cron-1\""));
  EXPECT_NE(history[1].second.find("task-1"), std::string::npos);
  EXPECT_EQ(history[2], std::make_pair(Role::User, std::string("go")));
  EXPECT_EQ(agent.pending_activity_count(), 0u);
}

// A headless run holds its turn while background work runs; a job that fires meanwhile starts a
// task of its own, and the model must hear of the firing before the task's end.
TEST_F(AgentTest, AHeldTurnTakesScheduledJobNoticesBeforeBackgroundNotices) {
  SetClock clock;
  platform::FakeRandom random;
  Agent agent = make_agent();
  agent.hold_for_background = true;
  auto& background = agent.tool_context.background;
  agent.tool_context.cron = std::make_shared<CronStore>(background, clock, random);
  ASSERT_TRUE(agent.tool_context.cron->add("* * * * *", "true", work_dir(), {}));
  auto release = std::make_shared<platform::CancelFlag>();
  (void)background->spawn_agent("helper", [release](std::shared_ptr<platform::CancelFlag>) {
    release->wait_for(std::chrono::seconds(30));
    return SubagentOutcome{true, "found it"};
  });
  server_.enqueue(text_reply("waiting"));
  server_.enqueue(text_reply("noted"));
  // While the first reply is handled the job fires and its task ends, then the helper ends.
  agent.observers.on_response =
      std::make_shared<const std::function<void(const ModelReply&)>>([&](const ModelReply&) {
        // Only the first reply does the work: it moves the clock, waits up to 5 s for a background
        // notice, then lets the helper end. Later replies find release set and return at once.
        if (release->is_set()) return;
        clock.set(Clock::system_time{std::chrono::seconds(1'700'000'065)});
        for (int i = 0; i < 500 && background->pending_count() == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        release->set();
      });
  ASSERT_TRUE(agent.run("go", fresh_cancel(), model_));

  const auto history = roles_and_texts(agent);
  auto position = [&history](std::string_view text) {
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (history[i].second.find(text) != std::string::npos) return i;
    }
    return history.size();
  };
  const std::size_t fired = position("<cron-fire id=\"cron-1\"");
  const std::size_t task_ended = position("Background task task-");
  const std::size_t helper_ended = position("agent-helper");
  // history[0] is "go" and history[1] the first reply, so the firing notice must be the first
  // message after the held turn resumes.
  EXPECT_EQ(history[1].second, "waiting");
  EXPECT_EQ(fired, 2u);
  EXPECT_LT(fired, task_ended);
  EXPECT_LT(task_ended, history.size());
  EXPECT_LT(helper_ended, history.size());
  EXPECT_EQ(history.back(), std::make_pair(Role::Assistant, std::string("noted")));
  EXPECT_EQ(agent.pending_activity_count(), 0u);
}

// A subagent shares its owner's stores: even holding, it takes none of the owner's notices.
TEST_F(AgentTest, AnAgentThatDoesNotTakeNoticesLeavesThemForTheOwner) {
  Agent owner = make_agent();
  Agent borrower = make_agent();
  borrower.tool_context.background = owner.tool_context.background;
  borrower.tool_context.cron = owner.tool_context.cron;
  // With takes_notices false, the borrower's history holds only its input and reply, and the owner
  // still has the pending notices.
  borrower.takes_notices = false;
  owner.tool_context.background->spawn_shell("true", work_dir(), {}, std::nullopt);
  wait_for_notice(owner);

  server_.enqueue(text_reply("done"));
  borrower.hold_for_background = true;
  ASSERT_TRUE(borrower.run("sub task", fresh_cancel(), model_));
  EXPECT_EQ(borrower.conversation.history().size(), 2u);
  EXPECT_GT(owner.pending_activity_count(), 0u);
}

TEST_F(AgentTest, ActiveGoalRunsFivePassesWithContinuations) {
  Agent agent = make_agent();
  ASSERT_TRUE(agent.tool_context.goals->create("finish", std::nullopt, false));
  // Six replies are queued, but the fifth pass ends the run, and the sixth stays unused.
  for (int i = 0; i < 6; ++i) server_.enqueue(text_reply("pass " + std::to_string(i + 1)));

  auto outcome = agent.run("start", fresh_cancel(), model_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(lm_bridge::message_text(outcome->message), "pass 5");
  EXPECT_EQ(server_.requests().size(), 5u);

  const auto history = roles_and_texts(agent);
  // The input and the first reply, then four rounds of continuation and reply: 2 + 4 × 2 = 10.
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history[0], std::make_pair(Role::User, std::string("start")));
  for (std::size_t pass = 1; pass < 5; ++pass) {
    EXPECT_EQ(history[2 * pass], std::make_pair(Role::System, std::string(kContinue)));
  }
  // The goal stays active after five passes, so activity is still pending.
  EXPECT_TRUE(agent.has_pending_activity());
  EXPECT_EQ(agent.tool_context.goals->active()->turns_used, 5u);
}

TEST_F(AgentTest, TurnBudgetBlocksTheGoalAfterTheSecondPass) {
  Agent agent = make_agent();
  ASSERT_TRUE(agent.tool_context.goals->create("finish", std::nullopt, false));
  // With a turn budget of 1, the second pass makes turns_used 2 > 1 and blocks the goal, whose
  // notice ends the history.
  ASSERT_TRUE(agent.tool_context.goals->set_budgets({.turn_budget = 1}));
  for (int i = 0; i < 3; ++i) server_.enqueue(text_reply("pass " + std::to_string(i + 1)));

  auto outcome = agent.run("start", fresh_cancel(), model_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(lm_bridge::message_text(outcome->message), "pass 2");
  EXPECT_EQ(server_.requests().size(), 2u);
  const auto history = roles_and_texts(agent);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back(), std::make_pair(Role::System, std::string("Goal blocked: turn budget "
                                                                     "exceeded (2 > 1)")));
  EXPECT_FALSE(agent.has_active_goal());
}

TEST_F(AgentTest, EachPassChargesOnlyTheTimeSinceTheLastCharge) {
  platform::FakeClock clock;
  // Every request advances the fake clock by one second, standing in for the time the model takes.
  server_.on_request(
      [&clock](const test_support::RecordedRequest&) { clock.advance(std::chrono::seconds(1)); });
  Agent agent = make_agent();
  agent.clock = &clock;
  ASSERT_TRUE(agent.tool_context.goals->create("finish", std::nullopt, false));
  ASSERT_TRUE(agent.tool_context.goals->set_budgets({.wall_clock_budget_ms = 2500}));
  for (int i = 0; i < 5; ++i) server_.enqueue(text_reply("pass"));

  ASSERT_TRUE(agent.run("start", fresh_cancel(), model_));
  // 1 s per pass: 1000, 2000, 3000 ms in all. Charging the whole run at every pass would have
  // blocked at the second pass with 3000 ms.
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(roles_and_texts(agent).back().second,
            "Goal blocked: time budget exceeded (3000ms > 2500ms)");
}

TEST_F(AgentTest, CancelledRunTakesNoticesButNotTheInputAndWritesNothing) {
  const fs::path records = home_.path() / "c.jsonl";
  Agent agent = make_agent();
  agent.conversation.set_records_path(records);
  agent.tool_context.background->spawn_shell("true", work_dir(), {}, std::nullopt);
  wait_for_notice(agent);
  // A pre-set cancel flag: the notices still enter the history, but the input does not, no request
  // is sent and the records file is never created.
  const auto notices = agent.tool_context.background->pending_count();

  auto cancel = fresh_cancel();
  cancel->set();
  auto outcome = agent.run("ignored", cancel, model_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "Agent loop interrupted");
  EXPECT_EQ(agent.conversation.history().size(), notices);
  EXPECT_FALSE(fs::exists(records));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentTest, EmptyInputIsAUserMessageWithOneEmptyTextPart) {
  Agent agent = make_agent();
  server_.enqueue(text_reply("hm"));
  ASSERT_TRUE(agent.run("", fresh_cancel(), model_));
  const Message& input = agent.conversation.history().front();
  EXPECT_EQ(input.role, Role::User);
  ASSERT_EQ(input.content.size(), 1u);
  ASSERT_NE(input.content[0].as_text(), nullptr);
  EXPECT_EQ(*input.content[0].as_text(), "");
}

// The run fails before it asks the model: nothing it does could be recorded.
TEST_F(AgentTest, UnwritableRecordsFailTheRunAndALaterRunWritesEverything) {
  Agent agent = make_agent();
  // A folder where the file should be: every append fails.
  const fs::path blocked = home_.path() / "blocked.jsonl";
  // The history keeps the unrecorded input "first". The next run with a writable path writes it
  // too, giving "first", "second" and "two".
  fs::create_directories(blocked);
  agent.conversation.set_records_path(blocked);
  auto failed = agent.run("first", fresh_cancel(), model_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AgentError::Kind::Config);
  EXPECT_TRUE(failed.error().display().starts_with("Configuration error: "));
  EXPECT_EQ(agent.conversation.history().size(), 1u);
  EXPECT_TRUE(server_.requests().empty());

  const fs::path records = home_.path() / "r.jsonl";
  agent.conversation.set_records_path(records);
  server_.enqueue(text_reply("two"));
  ASSERT_TRUE(agent.run("second", fresh_cancel(), model_));
  const auto lines = lines_of(records);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lm_bridge::message_text(*conversation::records::parse_envelope(lines[0])), "first");
}

TEST_F(AgentTest, FailedTurnIsNotChargedAndLeavesItsMessages) {
  Agent agent = make_agent();
  ASSERT_TRUE(agent.tool_context.goals->create("finish", std::nullopt, false));
  agent.max_turns = 1;
  server_.enqueue(tool_call_reply("c1", "list_dir", R"({"path":"."})"));
  auto outcome = agent.run("loop", fresh_cancel(), model_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "Max turns exceeded");
  EXPECT_EQ(agent.tool_context.goals->active()->turns_used, 0u);
  EXPECT_GE(agent.conversation.history().size(), 1u);
}

TEST_F(AgentTest, UndoAfterRunsAndClearKeepTheRecordsAppendOnly) {
  const fs::path records = home_.path() / "u.jsonl";
  Agent agent = make_agent();
  agent.conversation.set_records_path(records);
  for (const char* answer : {"a1", "a2", "a3", "a4"}) server_.enqueue(text_reply(answer));

  ASSERT_TRUE(agent.run("q1", fresh_cancel(), model_));
  ASSERT_TRUE(agent.run("q2", fresh_cancel(), model_));
  EXPECT_EQ(lines_of(records).size(), 4u);
  // Each undo removes the input and the answer of one run, while the records file keeps all four
  // lines.
  EXPECT_EQ(agent.undo_last_turn(), 2u);
  EXPECT_EQ(agent.undo_last_turn(), 2u);
  EXPECT_TRUE(agent.conversation.history().empty());
  EXPECT_EQ(lines_of(records).size(), 4u);

  ASSERT_TRUE(agent.run("q3", fresh_cancel(), model_));
  EXPECT_EQ(lines_of(records).size(), 6u);

  // Clearing the history also leaves the file alone, and q3 and q4 each append two more lines, so
  // q4 is line index 6.
  agent.clear_history();
  ASSERT_TRUE(agent.run("q4", fresh_cancel(), model_));
  const auto lines = lines_of(records);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lm_bridge::message_text(*conversation::records::parse_envelope(lines[6])), "q4");
}

// The model knows of a deferred tool only from its announcement in the history: once an undo or
// a clear has taken that out, the next step announces the tool again, and only then.
TEST_F(AgentTest, DeferredToolsAreAnnouncedAgainWhenTheirAnnouncementIsUndoneOrCleared) {
  Agent agent = make_agent();
  agent.register_deferred_tool(
      std::make_shared<ScriptedTool>(ScriptedTool::Options{.name = "mcp__s__t"}));
  for (int i = 0; i < 4; ++i) server_.enqueue(text_reply("ok"));
  // The messages of a request that announce tools.
  const auto announcements = [this](std::size_t request) {
    const auto requests = server_.requests();
    std::size_t count = 0;
    for (const auto& message : request_messages(requests.at(request))) {
      if (message.dump().find("<tools_added>") != std::string::npos) ++count;
    }
    return count;
  };

  ASSERT_TRUE(agent.run("q1", fresh_cancel(), model_));
  ASSERT_TRUE(agent.run("q2", fresh_cancel(), model_));
  EXPECT_EQ(announcements(0), 1u);
  EXPECT_EQ(announcements(1), 1u) << "announced once, kept in the history";
  EXPECT_EQ(agent.undo_last_turn(), 2u);
  // The first run held three messages, so after both undos the announcement is gone and q3 must
  // repeat it.
  EXPECT_EQ(agent.undo_last_turn(), 3u) << "the input, the announcement and the answer";
  ASSERT_TRUE(agent.run("q3", fresh_cancel(), model_));
  EXPECT_EQ(announcements(2), 1u);
  agent.clear_history();
  ASSERT_TRUE(agent.run("q4", fresh_cancel(), model_));
  EXPECT_EQ(announcements(3), 1u);
}

TEST_F(AgentTest, ServiceHandlesReachTheToolsAtTheNextRun) {
  Agent agent = make_agent();
  // The handle is stored but reaches tool_context only when a run starts, and a null handle clears
  // it the same way.
  agent.set_subagent_model(model_);
  EXPECT_FALSE(agent.tool_context.subagent_model);
  server_.enqueue(text_reply("x"));
  ASSERT_TRUE(agent.run("a", fresh_cancel(), model_));
  EXPECT_EQ(agent.tool_context.subagent_model, model_);

  agent.set_subagent_model(nullptr);
  server_.enqueue(text_reply("y"));
  ASSERT_TRUE(agent.run("b", fresh_cancel(), model_));
  EXPECT_FALSE(agent.tool_context.subagent_model);
}

}  // namespace
}  // namespace quorvel::agent_core
