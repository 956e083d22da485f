#include "agent_core/planning/session_sidecars.h"

#include <gtest/gtest.h>

#include "agent_core/planning/active_skills_store.h"
#include "agent_core/planning/goal_store.h"
#include "agent_core/planning/planning_fixture.h"
#include "agent_core/planning/todo_store.h"

namespace quorvel::agent_core {
namespace {

using session_sidecars::SessionStores;

TEST(SessionSidecarPaths, NamedAfterTheWholeRecordsFileName) {
  struct Case {
    std::string_view records;
    std::string_view todos;  // the other two differ only in their suffix
  };
  // A path ending in ".." gives side files named records.jsonl under logs. Any other name keeps
  // its whole file name, extension included.
  for (const Case& c : std::initializer_list<Case>{
           {"logs/run1.jsonl", "logs/run1.jsonl.todos.json"},
           {"run1.jsonl", "run1.jsonl.todos.json"},
           {"logs/..", "logs/records.jsonl.todos.json"},
           {"/var/s/run.log", "/var/s/run.log.todos.json"},
       }) {
    auto paths = session_sidecars::paths_for(c.records);
    ASSERT_TRUE(paths) << c.records;
    EXPECT_EQ(paths->todos, c.todos);
    EXPECT_EQ(paths->goals.string(),
              std::string(c.todos.substr(0, c.todos.size() - 11)) + ".goals.json");
    EXPECT_EQ(paths->skills.string(),
              std::string(c.todos.substr(0, c.todos.size() - 11)) + ".skills.json");
  }
  // A root or empty path has no file name, so no paths are made.
  EXPECT_FALSE(session_sidecars::paths_for("/"));
  EXPECT_FALSE(session_sidecars::paths_for(""));
}

class SessionSidecarsTest : public testing::PlanningFixture {
 protected:
  std::filesystem::path records() const { return dir_ / "run.jsonl"; }
};

TEST_F(SessionSidecarsTest, ANewSessionWritesNoSideFileUntilItsFirstChange) {
  // The skills store is null here, and open creates it, as the assertion below shows.
  SessionStores stores{std::make_shared<TodoStore>(), std::make_shared<GoalStore>(), nullptr};
  session_sidecars::open(stores, records());
  ASSERT_TRUE(stores.todos && stores.goals && stores.skills);
  // Opening alone writes nothing; each file appears on its store's first change.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));

  stores.todos->add("a");
  ASSERT_TRUE(stores.goals->create("g", std::nullopt, false));
  ASSERT_TRUE(stores.skills->activate("review", {}));
  for (const char* suffix : {".todos.json", ".goals.json", ".skills.json"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_ / (std::string("run.jsonl") + suffix))) << suffix;
  }
}

TEST_F(SessionSidecarsTest, AResumedSessionGetsItsGoalTodosAndSkillsBack) {
  {
    SessionStores first;
    session_sidecars::open(first, records());
    first.todos->add("a");
    first.todos->add("b");
    ASSERT_TRUE(first.goals->create("keep going", std::nullopt, false));
    ASSERT_TRUE(first.skills->activate("review", {{"x", "1"}}));
  }
  SessionStores resumed{std::make_shared<TodoStore>(), std::make_shared<GoalStore>(), nullptr};
  session_sidecars::open(resumed, records());
  ASSERT_TRUE(resumed.goals->active());
  EXPECT_EQ(resumed.goals->active()->objective, "keep going");
  EXPECT_EQ(resumed.todos->render(), "[ ] 0: a\n[ ] 1: b");
  // Numbering goes on from the loaded state: after items 0 and 1 the next add gets 2.
  EXPECT_EQ(resumed.todos->add("c"), 2u);
  ASSERT_EQ(resumed.skills->snapshot().activations.size(), 1u);
  EXPECT_EQ(resumed.skills->snapshot().activations.front().name, "review");
}

TEST_F(SessionSidecarsTest, UnreadableSideFilesAreKeptAsideAndTheStoresStartOver) {
  const auto goals_path = dir_ / "run.jsonl.goals.json";
  const auto todos_path = dir_ / "run.jsonl.todos.json";
  // "not json" cannot be parsed, and "[]" is JSON but not an object holding items and next_id.
  write(goals_path, "not json");
  write(todos_path, "[]");
  SessionStores stores{std::make_shared<TodoStore>(), nullptr, nullptr};
  // An item added before open stays: an unreadable file is not merged in and does not wipe memory.
  stores.todos->add("kept in memory");
  session_sidecars::open(stores, records());

  EXPECT_FALSE(stores.goals->active());
  // Even after a failed load each store stays bound to its path, so later changes write there.
  EXPECT_EQ(stores.goals->file(), goals_path);
  EXPECT_EQ(stores.todos->render(), "[ ] 0: kept in memory");
  EXPECT_EQ(stores.todos->file(), todos_path);

  ASSERT_TRUE(stores.goals->create("new", std::nullopt, false));
  stores.todos->add("more");
  // Writing the fresh files left exactly one set-aside copy of each bad file, with its content
  // unchanged.
  ASSERT_EQ(set_aside_copies(goals_path).size(), 1u);
  EXPECT_EQ(read(set_aside_copies(goals_path).front()), "not json");
  ASSERT_EQ(set_aside_copies(todos_path).size(), 1u);
  EXPECT_EQ(read(set_aside_copies(todos_path).front()), "[]");
}

TEST_F(SessionSidecarsTest, ARootPathLoadsNothing) {
  SessionStores stores{std::make_shared<TodoStore>(), std::make_shared<GoalStore>(), nullptr};
  const auto todos = stores.todos;
  session_sidecars::open(stores, "/");
  EXPECT_EQ(stores.todos, todos);
  EXPECT_FALSE(stores.todos->file());
}

}  // namespace
}  // namespace quorvel::agent_core
