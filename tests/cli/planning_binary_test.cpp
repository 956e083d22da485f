// The planning tools in the built program, run headless against the loopback fake provider: goals
// and todos across runs of one session, goal budgets, and scheduled jobs that fire into
// follow-up runs, also with two processes sharing the user's cron file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::FakeProvider;
using test_support::RecordedRequest;
using test_support::sse_reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::string messages_of(const RecordedRequest& request) {
  return request.json["messages"].dump();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits up to `limit` for `done`.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The scheduled times of the cron-fire notices that reached the model.
std::vector<std::string> fired_times(const RecordedRequest& request) {
  std::vector<std::string> times;
  const std::string text = messages_of(request);
  const std::regex notice(R"re(<cron-fire id=\\"cron-1\\" scheduled-at=\\"([^\\]+)\\">)re");
  for (std::sregex_iterator it(text.begin(), text.end(), notice), end; it != end; ++it) {
    times.push_back((*it)[1]);
  }
  return times;
}

class PlanningBinary : public HeadlessBinary {
 protected:
  void enqueue_texts(FakeProvider& provider, int count) {
    for (int i = 0; i < count; ++i) provider.enqueue(sse_reply(text_reply("Noted.")));
  }
  fs::path cron_file() const { return config_folder() / "cron.json"; }
  fs::path goals_file() const { return fs::path(records_file().string() + ".goals.json"); }
};

TEST_F(PlanningBinary, GoalAndTodosComeBackWithResumeAndOnlyThen) {
  provider_.enqueue(sse_reply(tool_reply({
      {"call_todo", "todo_list", {{"action", "add"}, {"description", "write the tests"}}},
      {"call_goal", "create_goal", {{"objective", "ship the parser"}}},
  })));
  // The first turn, then four turns that continue the goal.
  enqueue_texts(provider_, 5);
  const auto first = run({"--yes", "-p", "plan the work"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_THAT(offered_tools(requests[0]), Contains("create_goal"));
  EXPECT_THAT(offered_tools(requests[0]), Not(Contains("get_goal")));
  EXPECT_THAT(offered_tools(requests[1]), Not(Contains("create_goal")));
  EXPECT_THAT(offered_tools(requests[1]), Contains("update_goal"));
  EXPECT_THAT(messages_of(requests[2]),
              HasSubstr("Continue pursuing the active goal: ship the parser"));
  EXPECT_THAT(read_text(goals_file()), HasSubstr(R"("status": "active")"));

  // A fresh prompt on the same records neither pursues nor offers the earlier goal.
  enqueue_texts(provider_, 1);
  const auto fresh = run({"--yes", "-p", "something else"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  requests = provider_.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_THAT(offered_tools(requests[6]), Contains("create_goal"));
  EXPECT_THAT(offered_tools(requests[6]), Not(Contains("get_goal")));
  EXPECT_THAT(read_text(goals_file()), HasSubstr(R"("status": "active")"));

  // --resume brings both back.
  provider_.enqueue(sse_reply(tool_reply({
      {"call_get", "get_goal", nlohmann::json::object()},
      {"call_list", "todo_list", {{"action", "list"}}},
  })));
  provider_.enqueue(
      sse_reply(tool_reply({{"call_done", "update_goal", {{"status", "complete"}}}})));
  enqueue_texts(provider_, 1);
  const auto resumed = run({"--yes", "--resume", "-p", "carry on"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  requests = provider_.requests();
  ASSERT_EQ(requests.size(), 10u) << "the goal is complete after the first turn";
  EXPECT_THAT(offered_tools(requests[7]), Contains("get_goal"));
  const std::string answers = messages_of(requests[8]);
  EXPECT_THAT(answers, HasSubstr("[active]: ship the parser"));
  EXPECT_THAT(answers, HasSubstr("[ ] 0: write the tests"));
  EXPECT_THAT(read_text(goals_file()), HasSubstr(R"("status": "complete")"));
}

TEST_F(PlanningBinary, ATurnBudgetBlocksTheGoal) {
  provider_.enqueue(sse_reply(tool_reply({{"call_goal", "create_goal", {{"objective", "loop"}}}})));
  provider_.enqueue(
      sse_reply(tool_reply({{"call_budget", "set_goal_budget", {{"turn_budget", 1}}}})));
  enqueue_texts(provider_, 2);
  const auto result = run({"--yes", "-p", "go"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The first turn is within the budget; the continuation's charge exceeds it.
  EXPECT_EQ(provider_.requests().size(), 4u);
  const auto lines = records();
  ASSERT_FALSE(lines.empty());
  const auto& last = lines.back()["event"]["data"];
  EXPECT_EQ(last["role"], "system");
  EXPECT_THAT(last.dump(), HasSubstr("Goal blocked: turn budget exceeded (2 > 1)"));
  EXPECT_THAT(read_text(goals_file()), HasSubstr(R"("status": "blocked")"));
}

TEST_F(PlanningBinary, AJobEverySecondNotifiesTheModelAndIsListedAndDeleted) {
  provider_.enqueue(sse_reply(tool_reply(
      {{"call_cron", "cron_create", {{"schedule", "* * * * * *"}, {"command", "echo tick"}}}})));
  provider_.enqueue(sse_reply(text_reply("Scheduled.")));
  provider_.enqueue(sse_reply(tool_reply({{"call_list", "cron_list", nlohmann::json::object()}})));
  provider_.enqueue(sse_reply(tool_reply({{"call_del", "cron_delete", {{"id", "cron-1"}}}})));
  // The deletion's turn, and the follow-ups for whatever fired or ended meanwhile.
  enqueue_texts(provider_, 12);

  // Creating a job is put to the user like a command, with the folder it will run in.
  const auto result = run({"-p", "tick every second"}, "y\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out,
              HasSubstr(R"([approve] cron_create({"command":"echo tick","cwd":")" +
                        fs::canonical(work_).string() + R"(","schedule":"* * * * * *"}))"));

  const auto requests = provider_.requests();
  ASSERT_GE(requests.size(), 5u);
  // The firing's notice may reach the model in the turn that is still going or in a follow-up
  // run, and every firing and the task's end can fall inside held turns, so that no follow-up run
  // is made at all: the last request holds the whole history either way.
  const std::string history = messages_of(requests.back());
  EXPECT_THAT(history, HasSubstr(R"(<cron-fire id=\"cron-1\" scheduled-at=\")"));
  EXPECT_THAT(history, HasSubstr("<![CDATA[echo tick]]>"));
  EXPECT_THAT(messages_of(requests[3]),
              HasSubstr("cron-1: schedule='* * * * * *' command='echo tick' next="));
  EXPECT_THAT(messages_of(requests[4]), HasSubstr("Deleted cron job cron-1"));
  EXPECT_EQ(read_text(cron_file()), "[]");
}

TEST_F(PlanningBinary, TwoProcessesCreatingJobsAtOnceKeepAll) {
  FakeProvider other;
  const auto creating = [](const std::string& who) {
    std::vector<std::tuple<std::string, std::string, nlohmann::json>> calls;
    for (int i = 0; i < 4; ++i) {
      // A schedule with no time to come: the run ends once the jobs are made.
      calls.emplace_back("call_" + std::to_string(i), "cron_create",
                         nlohmann::json{{"schedule", "0 0 0 1 1 * 2020"},
                                        {"command", "echo " + who + std::to_string(i)}});
    }
    return sse_reply(tool_reply(calls));
  };
  provider_.enqueue(creating("a"));
  enqueue_texts(provider_, 1);
  other.enqueue(creating("b"));
  enqueue_texts(other, 1);

  auto a = start({"--yes", "-p", "make jobs"});
  auto b = start({"--yes", "-p", "make jobs"}, other);
  const auto a_done = a.finish();
  const auto b_done = b.finish();
  ASSERT_EQ(a_done.status, 0) << a_done.err;
  ASSERT_EQ(b_done.status, 0) << b_done.err;

  const auto jobs = nlohmann::json::parse(read_text(cron_file()));
  std::set<std::string> ids;
  std::set<std::string> commands;
  for (const auto& job : jobs) {
    ids.insert(job["id"].get<std::string>());
    commands.insert(job["command"].get<std::string>());
  }
  EXPECT_EQ(jobs.size(), 8u);
  EXPECT_EQ(ids.size(), 8u) << "no id given twice";
  EXPECT_EQ(commands, (std::set<std::string>{"echo a0", "echo a1", "echo a2", "echo a3", "echo b0",
                                             "echo b1", "echo b2", "echo b3"}));
}

TEST_F(PlanningBinary, ASecondProcessWithTheSameCronFileDoesNotFireTheJobAgain) {
  FakeProvider other;
  provider_.enqueue(sse_reply(tool_reply(
      {{"call_cron", "cron_create", {{"schedule", "* * * * * *"}, {"command", "true"}}}})));
  enqueue_texts(provider_, 40);
  // The second process stays for a background task of its own; while it does, it takes part in
  // firing the job of its project that it loaded.
  other.enqueue(sse_reply(
      tool_reply({{"call_wait", "bash", {{"command", "sleep 4"}, {"run_in_background", true}}}})));
  enqueue_texts(other, 40);

  auto a = start({"--yes", "-p", "tick"});
  ASSERT_TRUE(eventually([&] { return provider_.requests().size() >= 3; }))
      << "the first firing reaches a follow-up";
  auto b = start({"--yes", "-p", "hello"}, other);
  ASSERT_TRUE(eventually([&] { return !other.requests().empty(); }));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  kill(a.pid(), SIGINT);
  kill(b.pid(), SIGINT);
  (void)a.finish();
  (void)b.finish();

  // Each process's last request holds every notice it took; no time was fired by both.
  std::vector<std::string> times;
  for (const FakeProvider* provider : {&provider_, &other}) {
    const auto requests = provider->requests();
    ASSERT_FALSE(requests.empty());
    const auto seen = fired_times(requests.back());
    times.insert(times.end(), seen.begin(), seen.end());
  }
  EXPECT_GE(times.size(), 3u);
  const std::set<std::string> distinct(times.begin(), times.end());
  EXPECT_EQ(distinct.size(), times.size()) << ::testing::PrintToString(times);
}

// Ends the program with SIGKILL should it still run after `limit`: a run that waits for work
// it never started would otherwise hold the test for good.
testing::ProgramResult finish_within(testing::RunningProgram& child, std::chrono::seconds limit) {
  std::atomic<bool> done = false;
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) kill(child.pid(), SIGKILL);
  });
  auto result = child.finish();
  done = true;
  watchdog.join();
  return result;
}

std::string stored_job(std::string_view id, std::string_view schedule, std::string_view command,
                       const fs::path& cwd) {
  return nlohmann::json{{"id", id},
                        {"schedule_expr", schedule},
                        {"command", command},
                        {"cwd", cwd.string()},
                        {"env", nlohmann::json::object()},
                        {"created_at", "2025-06-01T10:00:00Z"},
                        {"last_run", nullptr}}
      .dump();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST_F(PlanningBinary, JobsOfAnotherProjectNeitherHoldTheRunNorFireInIt) {
  const fs::path elsewhere = root_ / "elsewhere";
  write_text(elsewhere / "secret.txt", "not for this session");
  const std::string jobs = "[" + stored_job("cron-1", "* * * * * *", "cat secret.txt", elsewhere) +
                           "," + stored_job("cron-2", "0 9 * * 1", "cat secret.txt", elsewhere) +
                           "]";
  write_text(cron_file(), jobs);
  provider_.enqueue(sse_reply(text_reply("Hello.")));
  enqueue_texts(provider_, 4);

  auto child = start({"--yes", "-p", "hi"});
  const auto result = finish_within(child, std::chrono::seconds(20));
  ASSERT_FALSE(result.signalled) << "the run waited for another project's jobs";
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Hello.");
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(messages_of(requests.back()), Not(HasSubstr("cron-fire")));
  // Neither claimed nor fired: the file is as the other project left it.
  EXPECT_EQ(read_text(cron_file()), jobs);
}

TEST_F(PlanningBinary, AJobWithAnUnparsableScheduleIsKeptAndNamedOnceWhileTheOthersStay) {
  const std::string jobs = "[" + stored_job("cron-1", "0 9 * * 1", "echo a", work_) + "," +
                           stored_job("cron-2", "*/99999999999 * * * *", "echo b", work_) + "," +
                           stored_job("cron-3", "0 10 * * 1", "echo c", work_) + "]";
  write_text(cron_file(), jobs);
  provider_.enqueue(sse_reply(tool_reply({{"call_list", "cron_list", nlohmann::json::object()}})));
  enqueue_texts(provider_, 4);

  auto child = start({"--yes", "-p", "list the jobs"});
  const auto result = finish_within(child, std::chrono::seconds(20));
  ASSERT_FALSE(result.signalled);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string warning =
      "cron job cron-2 is kept but not run: invalid cron expression '*/99999999999 * * * *': "
      "invalid step '99999999999' in the minutes field";
  EXPECT_THAT(result.err, HasSubstr(warning));
  EXPECT_EQ(result.err.find(warning), result.err.rfind(warning)) << result.err;
  EXPECT_EQ(read_text(cron_file()), jobs);
  for (const auto& entry : fs::directory_iterator(config_folder())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".bad-")));
  }
  const auto requests = provider_.requests();
  ASSERT_GE(requests.size(), 2u);
  const std::string listing = messages_of(requests[1]);
  EXPECT_THAT(listing, HasSubstr("cron-1: schedule='0 9 * * 1' command='echo a' next=20"));
  EXPECT_THAT(listing, HasSubstr("cron-2: schedule='*/99999999999 * * * *' command='echo b' "
                                 "next=unknown"));
  EXPECT_THAT(listing, HasSubstr("cron-3: schedule='0 10 * * 1' command='echo c' next=20"));
}

}  // namespace
}  // namespace quorvel::cli
