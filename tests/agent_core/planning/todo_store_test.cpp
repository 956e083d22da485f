#include "agent_core/planning/todo_store.h"

#include <gtest/gtest.h>

#include "agent_core/planning/planning_fixture.h"

namespace quorvel::agent_core {
namespace {

class TodoStoreTest : public testing::PlanningFixture {
 protected:
  std::filesystem::path path() const { return dir_ / "run.jsonl.todos.json"; }
};

TEST_F(TodoStoreTest, NumbersFromZeroMarksDoneRendersAndRestartsAfterClear) {
  TodoStore store;
  EXPECT_EQ(store.render(), "No todos.");
  EXPECT_EQ(store.add("a"), 0u);
  EXPECT_EQ(store.add("b"), 1u);
  EXPECT_TRUE(store.mark_done(0));
  // mark_done reports whether the id exists, not whether the item changed.
  EXPECT_TRUE(store.mark_done(0)) << "done again is still done";
  EXPECT_FALSE(store.mark_done(7));
  EXPECT_EQ(store.render(), "[x] 0: a\n[ ] 1: b");
  store.clear();
  EXPECT_EQ(store.render(), "No todos.");
  // clear also resets the next id, so numbering starts again from 0.
  EXPECT_EQ(store.add("c"), 0u);
}

TEST_F(TodoStoreTest, ABoundStoreWritesEveryChangeAndLoadsBack) {
  // Loading a path that does not exist succeeds with an empty store bound to it.
  auto store = TodoStore::load(path());
  ASSERT_TRUE(store);
  EXPECT_FALSE(std::filesystem::exists(path())) << "a missing file is made by the first change";
  (*store)->add("a");
  (*store)->add("b");
  (*store)->mark_done(1);
  // The file is pretty-printed with two-space indents and holds items and next_id; status is
  // written as "Pending" or "Done".
  EXPECT_EQ(read(path()),
            "{\n  \"items\": [\n    {\n      \"id\": 0,\n      \"description\": \"a\",\n"
            "      \"status\": \"Pending\"\n    },\n    {\n      \"id\": 1,\n"
            "      \"description\": \"b\",\n      \"status\": \"Done\"\n    }\n  ],\n"
            "  \"next_id\": 2\n}");
  auto again = TodoStore::load(path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->list(), (*store)->list());
  // next_id is read back as 2, so the loaded store goes on numbering from there.
  EXPECT_EQ((*again)->add("c"), 2u);
  (*again)->clear();
  EXPECT_EQ(read(path()), "{\n  \"items\": [],\n  \"next_id\": 0\n}");
}

TEST_F(TodoStoreTest, AMissingFolderIsNotMadeAndCallsStillAnswer) {
  TodoStore store;
  // The parent folder does not exist and is never created. Changes still succeed in memory, and
  // only an explicit persist reports the failure as a Config error.
  store.set_file(dir_ / "gone" / "t.todos.json");
  EXPECT_EQ(store.add("a"), 0u);
  EXPECT_TRUE(store.mark_done(0));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
  auto persisted = store.persist();
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().kind(), AgentError::Kind::Config);
}

TEST_F(TodoStoreTest, AnInvalidFileIsAConfigErrorAndIsSetAside) {
  // A file missing next_id fails to load with a Config error that names the field. The file is
  // moved out of place with its content kept.
  write(path(), R"({"items": []})");
  auto store = TodoStore::load(path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), AgentError::Kind::Config);
  EXPECT_NE(store.error().text().find("next_id"), std::string::npos) << store.error().text();
  EXPECT_FALSE(std::filesystem::exists(path()));
  ASSERT_EQ(set_aside_copies(path()).size(), 1u);
  EXPECT_EQ(read(set_aside_copies(path()).front()), R"({"items": []})");
}

}  // namespace
}  // namespace quorvel::agent_core
