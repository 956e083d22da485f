#include <gtest/gtest.h>

#include "conversation/cron_job_record.h"
#include "conversation/goal_record.h"
#include "conversation/todo_record.h"
#include "platform/time_text.h"

namespace quorvel::conversation {
namespace {

using platform::UtcTime;

// The parse result is dereferenced unchecked, so every caller passes a literal that parses.
UtcTime time_of(const char* text) {
  return *platform::parse_rfc3339(text);
}

// The command holds embedded quotes so the writer's string escaping shows in the expected JSON,
// created_at carries half a second so a fraction is written, and last_run stays unset.
CronJobRecord sample_job() {
  CronJobRecord job;
  job.id = "j1";
  job.schedule_expr = "*/5 * * * *";
  job.command = "echo \"hi\"";
  job.cwd = "/work/p";
  job.env = {{"A", "1"}};
  job.created_at = time_of("2026-03-01T12:00:00.5Z");
  return job;
}

// Only turn_budget is set among the budgets, and completion_criterion and started_at stay empty,
// so the written goal shows null for each of them.
Goal sample_goal() {
  Goal goal;
  goal.goal_id = "g1";
  goal.objective = "ship";
  goal.status = GoalStatus::Blocked;
  goal.turns_used = 3;
  goal.tokens_used = 1200;
  goal.wall_clock_ms = 99;
  goal.budgets.turn_budget = 10;
  goal.created_at = time_of("2026-03-01T12:00:00Z");
  return goal;
}

TEST(PlanningWrite, EmptyListsAreTwoCharacters) {
  EXPECT_EQ(*cron_store::write_jobs_pretty({}), "[]");
  EXPECT_EQ(goal_store::write_goals_pretty({}), "[]");
  EXPECT_EQ(todo_store::write_list_pretty(TodoList{{}, 1}),
            "{\n  \"items\": [],\n  \"next_id\": 1\n}");
}

TEST(PlanningWrite, TodoListExample) {
  const TodoList list{{TodoItem{1, "fix build", TodoStatus::Pending}}, 2};
  EXPECT_EQ(todo_store::write_list_pretty(list),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"description\": \"fix build\",\n"
            "      \"status\": \"Pending\"\n"
            "    }\n"
            "  ],\n"
            "  \"next_id\": 2\n"
            "}");
}

// Fractions are written in groups of three digits: half a second becomes ".500" and 250
// microseconds becomes ".000250". An empty env map is written as {} on one line, and an unset
// last_run is written as null.
TEST(PlanningWrite, JobMembersInOrder) {
  CronJobRecord never_ran = sample_job();
  CronJobRecord no_env = sample_job();
  no_env.env.clear();
  no_env.last_run = time_of("2026-03-02T00:00:00.000250Z");
  EXPECT_EQ(*cron_store::write_jobs_pretty({never_ran, no_env}),
            "[\n"
            "  {\n"
            "    \"id\": \"j1\",\n"
            "    \"schedule_expr\": \"*/5 * * * *\",\n"
            "    \"command\": \"echo \\\"hi\\\"\",\n"
            "    \"cwd\": \"/work/p\",\n"
            "    \"env\": {\n"
            "      \"A\": \"1\"\n"
            "    },\n"
            "    \"created_at\": \"2026-03-01T12:00:00.500Z\",\n"
            "    \"last_run\": null\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"j1\",\n"
            "    \"schedule_expr\": \"*/5 * * * *\",\n"
            "    \"command\": \"echo \\\"hi\\\"\",\n"
            "    \"cwd\": \"/work/p\",\n"
            "    \"env\": {},\n"
            "    \"created_at\": \"2026-03-01T12:00:00.500Z\",\n"
            "    \"last_run\": \"2026-03-02T00:00:00.000250Z\"\n"
            "  }\n"
            "]");
}

// A lone 0xFF byte is never valid UTF-8, so the whole write fails with a path error instead of
// producing partial text.
TEST(PlanningWrite, JobWithNonUtf8FolderFails) {
  CronJobRecord job = sample_job();
  job.cwd = std::string("/work/\xff");
  auto written = cron_store::write_jobs_pretty({job});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "path contains invalid UTF-8 characters");
}

// Every budget member is written even when unset, as null, and a created_at on a whole second is
// written with no fraction at all.
TEST(PlanningWrite, GoalMembersInOrder) {
  EXPECT_EQ(goal_store::write_goals_pretty({sample_goal()}),
            "[\n"
            "  {\n"
            "    \"goal_id\": \"g1\",\n"
            "    \"objective\": \"ship\",\n"
            "    \"completion_criterion\": null,\n"
            "    \"status\": \"blocked\",\n"
            "    \"turns_used\": 3,\n"
            "    \"tokens_used\": 1200,\n"
            "    \"wall_clock_ms\": 99,\n"
            "    \"budgets\": {\n"
            "      \"token_budget\": null,\n"
            "      \"turn_budget\": 10,\n"
            "      \"wall_clock_budget_ms\": null\n"
            "    },\n"
            "    \"created_at\": \"2026-03-01T12:00:00Z\",\n"
            "    \"started_at\": null\n"
            "  }\n"
            "]");
}

TEST(PlanningRead, RoundTrips) {
  CronJobRecord ran = sample_job();
  ran.last_run = time_of("2026-03-01T12:05:00.000000001Z");
  const std::vector<CronJobRecord> jobs = {sample_job(), ran};
  // Dereferencing is sound here because every job has valid UTF-8 paths.
  auto jobs_back = cron_store::parse_jobs(*cron_store::write_jobs_pretty(jobs));
  ASSERT_TRUE(jobs_back.has_value()) << jobs_back.error().text();
  EXPECT_EQ(*jobs_back, jobs);

  Goal started = sample_goal();
  started.completion_criterion = "tests pass";
  started.started_at = time_of("2026-03-01T12:01:00Z");
  started.budgets = {std::uint64_t{1} << 40, 4294967295u, 5};
  const std::vector<Goal> goals = {sample_goal(), started};
  // The appended line feed shows that whitespace after the top-level array is accepted, unlike the
  // trailing characters rejected further down.
  auto goals_back = goal_store::parse_goals(goal_store::write_goals_pretty(goals) + "\n");
  ASSERT_TRUE(goals_back.has_value()) << goals_back.error().text();
  EXPECT_EQ(*goals_back, goals);

  const TodoList list{{{1, "a", TodoStatus::Done}, {7, "b\nc", TodoStatus::Pending}}, 8};
  auto list_back = todo_store::parse_list(todo_store::write_list_pretty(list));
  ASSERT_TRUE(list_back.has_value()) << list_back.error().text();
  EXPECT_EQ(*list_back, list);
}

// Opens a one-element job array with every required member and leaves the object open, so each
// test appends optional members and then closes it with "}]".
constexpr const char* kJobHead =
    R"([{"id":"j","schedule_expr":"* * * * *","command":"c","cwd":"/","created_at":"2026-03-01T12:00:00Z")";

TEST(PlanningRead, OptionalMembersAndTheirDefaults) {
  // Leaving out env and last_run gives an empty map and an unset time.
  auto job = cron_store::parse_jobs(std::string(kJobHead) + "}]");
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_TRUE((*job)[0].env.empty());
  EXPECT_FALSE((*job)[0].last_run);

  // Inside env a repeated key is not an error: the last value wins, so K reads back as "2".
  auto repeated = cron_store::parse_jobs(std::string(kJobHead) +
                                         R"(,"env":{"K":"1","K":"2"},"last_run":null}])");
  ASSERT_TRUE(repeated.has_value()) << repeated.error().text();
  EXPECT_EQ((*repeated)[0].env.at("K"), "2");

  // The status may also be a one-key object naming the variant, and a budgets object that holds
  // only a null token_budget reads as default budgets.
  auto goal = goal_store::parse_goals(
      R"([{"goal_id":"g","objective":"o","status":{"blocked":null},"turns_used":0,"tokens_used":0,)"
      R"("wall_clock_ms":0,"budgets":{"token_budget":null},"created_at":"2026-03-01 14:00:00+02:00"}])");
  ASSERT_TRUE(goal.has_value()) << goal.error().text();
  EXPECT_EQ((*goal)[0].status, GoalStatus::Blocked);
  EXPECT_FALSE((*goal)[0].completion_criterion);
  EXPECT_FALSE((*goal)[0].started_at);
  EXPECT_EQ((*goal)[0].budgets, GoalBudgets{});
  // A space instead of "T" and a +02:00 offset are accepted: 14:00 at +02:00 is the same instant
  // as 12:00 UTC.
  EXPECT_EQ((*goal)[0].created_at, time_of("2026-03-01T12:00:00Z"));

  auto item = todo_store::parse_list(
      R"({"next_id":2,"items":[{"note":"x","id":1,"description":"d","status":"Done"}]})");
  ASSERT_TRUE(item.has_value()) << item.error().text();
  EXPECT_EQ(item->items[0].status, TodoStatus::Done);
}

// Each case only has to contain its needle, so text around it such as positions may vary.
// goal_head leaves out status and budgets so that each case supplies its own.
TEST(PlanningRead, RejectionsNameWhatFailed) {
  const std::string goal_head =
      R"([{"goal_id":"g","objective":"o","turns_used":0,"tokens_used":0,"wall_clock_ms":0,)"
      R"("created_at":"2026-03-01T12:00:00Z",)";
  struct Case {
    std::string text;
    std::string (*parse)(const std::string&);
    const char* needle;
  };
  auto jobs = [](const std::string& t) {
    auto r = cron_store::parse_jobs(t);
    return r ? std::string("ok") : r.error().text();
  };
  auto goals = [](const std::string& t) {
    auto r = goal_store::parse_goals(t);
    return r ? std::string("ok") : r.error().text();
  };
  auto todo = [](const std::string& t) {
    auto r = todo_store::parse_list(t);
    return r ? std::string("ok") : r.error().text();
  };
  // A repeated "id" is refused even though repeated env keys were accepted. Because goal_head
  // already holds turns_used, the -1 case fails as a duplicate before its sign matters. 4294967296
  // is one past the u32 maximum. Variant names are case-sensitive. In `{"items":[],"next_id":2}
  // {}` the valid object ends at byte 24 and the stray brace sits at column 26. In the multi-line
  // text, column 16 is the closing quote of "2". An object plus 127 brackets reaches level 128 and
  // is refused.
  const Case cases[] = {
      {std::string(kJobHead) + R"(,"env":null}])", jobs, "invalid type: null, expected a map"},
      {std::string(kJobHead) + R"(,"env":5}])", jobs, "invalid type: integer `5`"},
      {std::string(kJobHead) + R"(,"env":{"A":1}}])", jobs, "expected a string"},
      {std::string(kJobHead) + R"(,"id":"x"}])", jobs, "duplicate field `id`"},
      {R"([{"id":"j"}])", jobs, "missing field `schedule_expr`"},
      {R"({"id":"j"})", jobs, "invalid type: map, expected a sequence"},
      {R"([{"id":"j","schedule_expr":"s","command":"c","cwd":"/","created_at":"2026-02-30T00:00:00Z"}])",
       jobs, "no such date"},
      {goal_head + R"("status":"active"}])", goals, "missing field `budgets`"},
      {goal_head + R"("status":"active","budgets":{"turn_budget":4294967296}}])", goals,
       "invalid value: integer `4294967296`, expected u32"},
      {goal_head + R"("status":"Blocked","budgets":{}}])", goals,
       "unknown variant `Blocked`, expected one of `active`, `paused`, `blocked`, `complete`"},
      {goal_head + R"("status":"active","budgets":{},"turns_used":-1}])", goals,
       "duplicate field `turns_used`"},
      {goal_head + R"("status":"active","budgets":{"token_budget":1.5}}])", goals,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"items":[{"id":1,"description":"d","status":"done"}],"next_id":2})", todo,
       "unknown variant `done`, expected `Pending` or `Done`"},
      {R"({"items":[],"next_id":2} {})", todo, "trailing characters at line 1 column 26"},
      {R"({"items":[]})", todo, "missing field `next_id`"},
      {"{\n  \"items\": [],\n  \"next_id\": \"2\"\n}", todo,
       "invalid type: string \"2\", expected u64 at line 3 column 16"},
      {R"({"items":[],"next_id":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       todo, "recursion limit exceeded"},
  };
  // On a miss, the failure prints both the input and the error actually produced.
  for (const auto& c : cases) {
    const std::string error = c.parse(c.text);
    EXPECT_NE(error.find(c.needle), std::string::npos) << c.text << "\n  gave: " << error;
  }
  // With 126 brackets the outer object plus arrays make 127 levels, the deepest accepted; 127
  // brackets failed above.
  EXPECT_EQ(
      todo(R"({"items":[],"next_id":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}"),
      "ok");
}

// Name lookups are exact and case-sensitive and give an empty result for unknown names. The status
// lookup's error text is the same unknown-variant message the goal parser reports.
TEST(PlanningRead, FieldIdsAndStatusNames) {
  EXPECT_EQ(CronJobRecord::field_id("env"), CronJobRecord::Field::Env);
  EXPECT_FALSE(CronJobRecord::field_id("Env"));
  EXPECT_EQ(Goal::field_id("started_at"), Goal::Field::StartedAt);
  EXPECT_FALSE(Goal::field_id("budget"));
  EXPECT_EQ(goal_status_from_name("complete"), GoalStatus::Complete);
  auto bad = goal_status_from_name("Active");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "unknown variant `Active`, expected one of `active`, `paused`, `blocked`, `complete`");
}

}  // namespace
}  // namespace quorvel::conversation
