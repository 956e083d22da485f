/*
 * Exercises GoalStore, which keeps an agent's goals in memory and mirrors them to a JSON goals
 * file. Tests create goals, charge turns against budgets, change status and resume paused goals,
 * then reload the file with GoalStore::load to see what reached disk. A FakeClock fixes the
 * timestamps, and PlanningFixture gives each test a fresh temporary folder. Later tests bind two
 * or more stores to one file to show that each change is made on what the file holds now. A heavy
 * suite runs eight stores on threads at once.
 */
#include "agent_core/planning/goal_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "agent_core/planning/planning_fixture.h"
#include "platform/fake_clock.h"
#include "platform/files.h"

namespace quorvel::agent_core {
namespace {

using conversation::GoalBudgets;
using conversation::GoalStatus;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class GoalStoreTest : public testing::PlanningFixture {
 protected:
  // Every store here binds to this one path in the fixture's fresh folder, so two stores made by
  // bound() share the same file.
  std::filesystem::path path() const { return dir_ / "run.jsonl.goals.json"; }

  // A store bound to the goals file (not yet written).
  std::unique_ptr<GoalStore> bound() {
    // The fake clock is passed in so that created_at and started_at equal clock_.now(), which the
    // first test checks.
    auto store = std::make_unique<GoalStore>(clock_);
    // Binding writes nothing; the file appears only on the first change that persists, so tests
    // can check that it is still absent.
    store->set_file(path());
    return store;
  }

  // Never advanced in this file, so every goal created here carries the same timestamp.
  platform::FakeClock clock_;
};

TEST_F(GoalStoreTest, CreateRefusesASecondActiveGoalUnlessReplacing) {
  auto store = bound();
  // The third argument is replace; with false, create must refuse while another goal is active.
  auto first = store->create("ship it", "tests pass", false);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, MatchesRegex("goal-[0-9a-hjkmnp-tv-z]{26}"));

  // A refused create adds nothing: the store still holds the one goal.
  auto refused = store->create("other", std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "an active goal already exists; set replace=true to overwrite it");
  EXPECT_EQ(store->goals().size(), 1u);

  // Replacing does not drop the first goal; it is kept and set to Blocked, as the reload below
  // shows.
  auto second = store->create("other", std::nullopt, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(store->active()->goal_id, *second);

  // Both goals reach the file; the replaced one is blocked.
  auto reloaded = GoalStore::load(path());
  ASSERT_TRUE(reloaded) << reloaded.error();
  auto goals = (*reloaded)->goals();
  ASSERT_EQ(goals.size(), 2u);
  for (const auto& goal : goals) {
    // The replaced goal is Blocked and the newer one Active, and each was started at the moment it
    // was created.
    EXPECT_EQ(goal.status, goal.goal_id == *first ? GoalStatus::Blocked : GoalStatus::Active);
    EXPECT_EQ(goal.started_at, goal.created_at);
    // Stored times have nanosecond precision, so the clock's reading is cast before it is
    // compared.
    EXPECT_EQ(goal.created_at,
              std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.now()));
  }
}

TEST_F(GoalStoreTest, AccountTurnChargesAndBlocksOnTheFirstExceededBudget) {
  // One scenario: the budgets to set, a single turn charged with these tokens and milliseconds,
  // and the block reason expected back, or nullopt if the goal stays active.
  struct Case {
    // Read from the cases, the GoalBudgets fields are token budget, turn budget and wall-clock
    // budget in ms, in that order.
    GoalBudgets budgets;
    std::uint64_t tokens;
    std::uint64_t ms;
    std::optional<std::string> reason;
  };
  // Worked example from the last two cases: budgets {1, 0, 1} with 2 tokens and 2 ms exceed all
  // three, yet only the turn message comes back; with the turn budget unset, the token budget
  // reports next, and the time budget reports only after both.
  const std::initializer_list<Case> cases = {
      {{}, 100, 5, std::nullopt},
      {{std::nullopt, 0u, std::nullopt}, 0, 0, "turn budget exceeded (1 > 0)"},
      // Usage equal to a budget is kept.
      {{100u, 1u, 5u}, 100, 5, std::nullopt},
      {{99u, std::nullopt, std::nullopt}, 100, 0, "token budget exceeded (100 > 99)"},
      {{std::nullopt, std::nullopt, 4u}, 0, 5, "time budget exceeded (5ms > 4ms)"},
      // Several exceeded at once: the turn budget speaks first, then the token budget.
      {{1u, 0u, 1u}, 2, 2, "turn budget exceeded (1 > 0)"},
      {{1u, std::nullopt, 1u}, 2, 2, "token budget exceeded (2 > 1)"},
  };
  for (const Case& c : cases) {
    // Removing the file matters because create reads it, and an earlier case's still-active goal
    // would make create with replace=false refuse.
    std::filesystem::remove(path());
    auto store = bound();
    ASSERT_TRUE(store->create("g", std::nullopt, false));
    ASSERT_TRUE(store->set_budgets(c.budgets));
    // account_turn returns the block reason as an optional string, and nullopt means the charge
    // fit every budget.
    EXPECT_EQ(store->account_turn(c.tokens, c.ms), c.reason);
    const auto goal = store->goals().front();
    // The charge is applied even when it trips a budget: one turn plus the given tokens and ms.
    EXPECT_EQ(goal.turns_used, 1u);
    EXPECT_EQ(goal.tokens_used, c.tokens);
    EXPECT_EQ(goal.wall_clock_ms, c.ms);
    EXPECT_EQ(goal.status, c.reason ? GoalStatus::Blocked : GoalStatus::Active);
    // The charge is on file either way.
    EXPECT_EQ((*GoalStore::load(path()))->goals().front(), goal);
  }
}

// With a turn budget of 3, charges one to three keep the goal; the fourth makes turns_used 4, and
// 4 > 3 blocks it.
TEST_F(GoalStoreTest, ATurnBudgetOfThreeBlocksAtTheFourthChargeOnly) {
  auto store = bound();
  ASSERT_TRUE(store->create("g", std::nullopt, false));
  ASSERT_TRUE(store->set_budgets({std::nullopt, 3u, std::nullopt}));
  for (int turn = 0; turn < 3; ++turn) EXPECT_FALSE(store->account_turn(1, 1));
  EXPECT_EQ(store->account_turn(1, 1), "turn budget exceeded (4 > 3)");
  // Once blocked the goal is no longer active, so the next charge finds nothing to charge, returns
  // nullopt and leaves turns_used at 4.
  EXPECT_FALSE(store->active());
  EXPECT_FALSE(store->account_turn(1, 1)) << "no active goal, nothing charged";
  EXPECT_EQ(store->goals().front().turns_used, 4u);
}

TEST_F(GoalStoreTest, CountersSaturate) {
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  // The counters start at or near their limits: turns at the 32-bit maximum, tokens 5 below the
  // 64-bit maximum, and time at it. One turn, 100 tokens and 100 ms must clamp each counter to its
  // maximum instead of wrapping to a small number.
  write(path(), R"([{"goal_id":"goal-x","objective":"o","completion_criterion":null,
    "status":"active","turns_used":4294967295,"tokens_used":18446744073709551610,
    "wall_clock_ms":18446744073709551615,"budgets":{"token_budget":null,"turn_budget":null,
    "wall_clock_budget_ms":null},"created_at":"2025-01-01T00:00:00Z","started_at":null}])");
  auto store = GoalStore::load(path());
  ASSERT_TRUE(store) << store.error();
  // No budgets are set, so the clamped charge blocks nothing.
  EXPECT_FALSE((*store)->account_turn(100, 100));
  const auto goal = (*store)->goals().front();
  // turns_used is held in 32 bits and the other two counters in 64, as the limits compared here
  // show.
  EXPECT_EQ(goal.turns_used, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(goal.tokens_used, kMax64);
  EXPECT_EQ(goal.wall_clock_ms, kMax64);
}

// set_budgets overwrites the whole GoalBudgets: fields left nullopt in the second call clear the
// values from the first.
TEST_F(GoalStoreTest, SetBudgetsReplacesAllThree) {
  auto store = bound();
  ASSERT_TRUE(store->create("g", std::nullopt, false));
  ASSERT_TRUE(store->set_budgets({10u, 2u, 30u}));
  ASSERT_TRUE(store->set_budgets({std::nullopt, 5u, std::nullopt}));
  EXPECT_EQ(store->active()->budgets, (GoalBudgets{std::nullopt, 5u, std::nullopt}));
}

TEST_F(GoalStoreTest, WithoutAnActiveGoalChangesFailAndWriteNothing) {
  auto store = bound();
  // Each change needs an active goal. Without one, both setters return errors, account_turn
  // returns nullopt, and no file is created.
  EXPECT_EQ(store->set_status(GoalStatus::Complete).error(), "no active goal to update");
  EXPECT_EQ(store->set_budgets({}).error(), "no active goal to set budgets on");
  EXPECT_FALSE(store->account_turn(1, 1));
  // The path was bound but never written, so the failed changes must not have created the file.
  EXPECT_FALSE(std::filesystem::exists(path()));

  ASSERT_TRUE(store->create("g", std::nullopt, false));
  auto done = store->set_status(GoalStatus::Complete);
  ASSERT_TRUE(done);
  EXPECT_EQ(store->goals().front().status, GoalStatus::Complete);
  // Complete is final: afterwards no goal is active, so even a change back to Active is refused.
  EXPECT_EQ(store->set_status(GoalStatus::Active).error(), "no active goal to update")
      << "a finished goal is never changed again";
}

// Resume brings back the goal this process paused last, else the newest paused one; an active
// goal stays as it is.
TEST_F(GoalStoreTest, ResumeTakesTheGoalPausedLast) {
  auto store = bound();
  // An empty store has nothing to resume and reports so.
  EXPECT_EQ(store->resume_last_paused().error(), "no paused goal to resume");
  // Every create here passes replace=true, so an active goal never makes it refuse, and
  // dereferencing the result directly is fine.
  const auto first = *store->create("first", std::nullopt, true);
  ASSERT_TRUE(store->set_status(GoalStatus::Paused));
  const auto second = *store->create("second", std::nullopt, true);
  // first is paused but second is active; resume leaves second as it is and returns its id.
  EXPECT_EQ(store->resume_last_paused(), second);
  ASSERT_TRUE(store->set_status(GoalStatus::Paused));
  // second was paused after first, so it is the goal this process paused last.
  EXPECT_EQ(store->resume_last_paused(), second);
  ASSERT_TRUE(store->set_status(GoalStatus::Complete));
  // With second complete, first is the only paused goal left, and it becomes active again.
  EXPECT_EQ(store->resume_last_paused(), first);

  // From the file, without pause times: the newer of two paused goals. Paused in this process,
  // the older one comes first.
  const auto third = *store->create("third", std::nullopt, true);  // blocks first
  // third is paused in this store, but the store loaded next knows no pause times and must pick by
  // age.
  ASSERT_TRUE(store->set_status(GoalStatus::Paused));
  auto reloaded = GoalStore::load(path());
  ASSERT_TRUE(reloaded) << reloaded.error();
  GoalStore& other = **reloaded;
  // In the file only third is paused (first is blocked and second complete), so the reloaded store
  // resumes it.
  ASSERT_EQ(other.resume_last_paused(), third);
  ASSERT_TRUE(other.set_status(GoalStatus::Blocked));
  ASSERT_TRUE(other.create("fourth", std::nullopt, true));
  ASSERT_TRUE(other.set_status(GoalStatus::Paused));
  // The goals are rewritten by hand with first set active, so that the next loaded store pauses
  // first itself while fourth is paused only in the file.
  std::vector<conversation::Goal> goals = other.goals();
  goals[0].status = GoalStatus::Active;  // first, older than fourth
  ASSERT_TRUE(
      platform::write_file_atomic(path(), conversation::goal_store::write_goals_pretty(goals)));
  auto mixed = GoalStore::load(path());
  ASSERT_TRUE(mixed) << mixed.error();
  // This pause is recorded in the loaded store, so resume prefers first over fourth, the newer
  // goal that is paused only in the file.
  ASSERT_TRUE((*mixed)->set_status(GoalStatus::Paused));
  EXPECT_EQ((*mixed)->resume_last_paused(), first);

  // What resume did reached the file.
  auto written = GoalStore::load(path());
  ASSERT_TRUE(written) << written.error();
  // The resume was persisted: a fresh load finds first active.
  EXPECT_EQ((*written)->active()->goal_id, first);
}

TEST_F(GoalStoreTest, ToolVisibilityFollowsTheActiveGoal) {
  // A store with no file bound is enough, since visibility depends only on whether a goal is
  // active.
  GoalStore store(clock_);
  const auto visible = [&](std::string_view tool) { return store.tool_visible(tool); };
  // With no active goal, create_goal is the only goal tool offered; tools outside the goal set,
  // such as bash, are unaffected.
  EXPECT_TRUE(visible("create_goal"));
  EXPECT_FALSE(visible("get_goal") || visible("update_goal") || visible("set_goal_budget"));
  EXPECT_TRUE(visible("bash"));
  ASSERT_TRUE(store.create("g", std::nullopt, false));
  // Once a goal is active the set flips: create_goal is hidden and the three tools that read or
  // change a goal appear.
  EXPECT_FALSE(visible("create_goal"));
  EXPECT_TRUE(visible("get_goal") && visible("update_goal") && visible("set_goal_budget"));
}

TEST_F(GoalStoreTest, HeldGoalsStayStoredButAreNotPursuedUntilLoadedAgain) {
  auto earlier = bound();
  const auto old_id = earlier->create("old", std::nullopt, false);
  ASSERT_TRUE(old_id);

  auto held = GoalStore::load(path());
  ASSERT_TRUE(held);
  (*held)->hold_active();
  // After hold_active the store acts as if no goal were active: visibility, charges and status
  // changes all see none.
  EXPECT_FALSE((*held)->active());
  EXPECT_TRUE((*held)->tool_visible("create_goal"));
  EXPECT_FALSE((*held)->tool_visible("get_goal"));
  EXPECT_FALSE((*held)->account_turn(10, 10));
  EXPECT_EQ((*held)->set_status(GoalStatus::Complete).error(), "no active goal to update");
  // The pretty-printed file still shows the held goal as active.
  EXPECT_THAT(read(path()), HasSubstr(R"("status": "active")")) << "still stored as it was";

  // Loaded again (a resume), the goal is back.
  auto resumed = GoalStore::load(path());
  ASSERT_TRUE(resumed);
  // A fresh load does not inherit the hold, so the goal is active again.
  EXPECT_EQ((*resumed)->active()->goal_id, *old_id);

  // A goal made while the old one is held replaces it in the file, so the next resume finds
  // the new goal and only that one active.
  const auto new_id = (*held)->create("new", std::nullopt, false);
  ASSERT_TRUE(new_id);
  auto after = GoalStore::load(path());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->active()->goal_id, *new_id);
  // Only the old goal is checked here; the new goal was already found active above.
  for (const auto& goal : (*after)->goals()) {
    if (goal.goal_id == *old_id) {
      EXPECT_EQ(goal.status, GoalStatus::Blocked);
    }
  }
}

TEST_F(GoalStoreTest, EmptyStoreWritesAnEmptyArray) {
  auto store = bound();
  // persist writes the whole list, so with no goals the file holds just the two characters [].
  ASSERT_TRUE(store->persist());
  EXPECT_EQ(read(path()), "[]");
  GoalStore memory_only(clock_);
  // A store with no file bound reports persist as a success and writes nowhere.
  EXPECT_TRUE(memory_only.persist());
}

TEST_F(GoalStoreTest, LoadErrorsAndUnreadableFilesAreSetAside) {
  auto missing = GoalStore::load(path());
  ASSERT_FALSE(missing);
  // A missing file is an error carrying the system's message, not an empty store.
  EXPECT_EQ(missing.error(), "failed to read goals file: No such file or directory");

  write(path(), R"({"not": "an array"})");
  auto invalid = GoalStore::load(path());
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error(), StartsWith("invalid goals file: "));
  // An unparsable file does not stay at the path; it is moved aside under its own name plus
  // ".bad-" and a suffix, with its bytes unchanged.
  EXPECT_FALSE(std::filesystem::exists(path()));
  auto aside = set_aside_copies(path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside.front()), R"({"not": "an array"})");

  // A lone 0xFF byte is never valid UTF-8, so this file is refused too, and a second copy is set
  // aside next to the first.
  write(path(), "[\xff]");
  auto not_utf8 = GoalStore::load(path());
  ASSERT_FALSE(not_utf8);
  EXPECT_THAT(not_utf8.error(), HasSubstr("valid UTF-8"));
  EXPECT_EQ(set_aside_copies(path()).size(), 2u);
}

TEST_F(GoalStoreTest, TheLaterOfTwoGoalsWithOneIdWins) {
  // Builds one paused goal with the fixed id goal-a and the given objective; the doubled braces
  // are literal braces for fmt.
  const auto goal = [](std::string_view objective) {
    return fmt::format(R"({{"goal_id":"goal-a","objective":"{}","completion_criterion":null,
      "status":"paused","turns_used":0,"tokens_used":0,"wall_clock_ms":0,"budgets":{{
      "token_budget":null,"turn_budget":null,"wall_clock_budget_ms":null}},
      "created_at":"2025-01-01T00:00:00Z","started_at":null}})",
                       objective);
  };
  write(path(), "[" + goal("first") + "," + goal("second") + "]");
  auto store = GoalStore::load(path());
  ASSERT_TRUE(store) << store.error();
  // Entries with the same id collapse into one, and the one later in the array is kept.
  ASSERT_EQ((*store)->goals().size(), 1u);
  EXPECT_EQ((*store)->goals().front().objective, "second");
}

TEST_F(GoalStoreTest, FailedWritesAreReportedAndTheChangeKept) {
  // A plain file where a folder is needed makes creating the goals directory fail.
  write(dir_ / "plain-file", "x");
  GoalStore store(clock_);
  store.set_file(dir_ / "plain-file" / "sub" / "g.goals.json");
  auto created = store.create("g", std::nullopt, false);
  // create reports the failed write, yet the goal stays active in memory.
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error(), StartsWith("failed to create goals directory: "));
  ASSERT_TRUE(store.active());
  // account_turn returns only a block reason, so its failed write goes unreported while the turn
  // is still counted.
  EXPECT_FALSE(store.account_turn(1, 1)) << "a failed write of a charge is not reported";
  EXPECT_EQ(store.active()->turns_used, 1u);

  // A folder where the file should be: it cannot be read, so nothing is written over it.
  std::filesystem::create_directories(path());
  // Each change reads the file before it writes; a folder at the path cannot be read, so
  // set_budgets fails and writes nothing.
  store.set_file(path());
  auto budgets = store.set_budgets(GoalBudgets{});
  ASSERT_FALSE(budgets);
  EXPECT_EQ(budgets.error(), "failed to read goals file: Is a directory");
  std::filesystem::remove(path());

  // The file was written but could not be put in place.
  platform::testing::set_before_rename_hook(
      [this] { std::filesystem::create_directories(path() / "in-the-way"); });
  // The hook runs just before the rename and puts a non-empty folder at the target, so the rename
  // fails after the temporary file was written.
  auto paused = store.set_status(GoalStatus::Paused);
  // The hook is cleared straight away so that later writes rename normally.
  platform::testing::set_before_rename_hook({});
  ASSERT_FALSE(paused);
  // The error text depends on how the platform's rename fails, so either message is accepted.
  EXPECT_THAT(paused.error(), MatchesRegex("failed to write goals file: (Is a directory|"
                                           "Directory not empty)"));
  // The pause took effect in memory, so no goal is active despite the failed write.
  EXPECT_FALSE(store.active()) << "the change is kept";
}

// Two runs of one session, each with its store of the same file: each change is made on what the
// file holds now, not on what the run read at its start.
TEST_F(GoalStoreTest, ChangesAreMadeOnWhatTheFileHoldsNow) {
  // Both stores are bound before anything is written, so neither read a goal at its start.
  auto first = bound();
  auto second = bound();
  auto created = first->create("first", std::nullopt, false);
  ASSERT_TRUE(created) << created.error();
  // second still refuses: create reads the file, where first's goal is now active.
  auto refused = second->create("second", std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "an active goal already exists; set replace=true to overwrite it");

  // Each run's turn adds to what the other counted.
  EXPECT_FALSE(second->account_turn(10, 7));
  EXPECT_FALSE(first->account_turn(20, 3));
  auto set = second->set_budgets({40u, std::nullopt, std::nullopt});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(first->account_turn(15, 0), "token budget exceeded (45 > 40)");
  auto stored = GoalStore::load(path());
  ASSERT_TRUE(stored) << stored.error();
  const auto goals = (*stored)->goals();
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0].goal_id, *created);
  EXPECT_EQ(goals[0].turns_used, 3u);
  EXPECT_EQ(goals[0].tokens_used, 45u);
  EXPECT_EQ(goals[0].wall_clock_ms, 10u);
  EXPECT_EQ(goals[0].status, GoalStatus::Blocked);

  // The other run sees the goal blocked, and its new goal joins the file's.
  ASSERT_TRUE(second->create("second", std::nullopt, false));
  // second's new goal is added beside the blocked one instead of overwriting the file's list.
  EXPECT_EQ((*GoalStore::load(path()))->goals().size(), 2u);
}

// A goals file that cannot be read when a change is made is not written over; the change stays
// in memory and the failure is reported.
TEST_F(GoalStoreTest, AFileThatCannotBeReadIsNotWrittenOver) {
  auto store = bound();
  // A folder at the goals path cannot be read as a file.
  std::filesystem::create_directories(path());
  auto refused = store->create("goal", std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("failed to read goals file: "));
  // Unlike an unparsable file, the unreadable folder is neither replaced nor set aside.
  EXPECT_TRUE(std::filesystem::is_directory(path()));
  EXPECT_TRUE(set_aside_copies(path()).empty());
  // The goal was still created in memory.
  EXPECT_TRUE(store->active());
}

// Runs several stores of one file on threads at once, so that concurrent changes race.
class GoalStoreHeavy : public GoalStoreTest {
 protected:
  // Each of `runs` stores of the file, on a thread of its own, does `work` at once.
  void at_once(int runs, const std::function<void(GoalStore&)>& work) {
    std::vector<std::unique_ptr<GoalStore>> stores;
    // Each run loads the session's goals at its start, as a run does.
    for (int i = 0; i < runs; ++i) {
      auto loaded = GoalStore::load(path());
      // When load fails, as it does before the file exists, a default-constructed store takes its
      // place; either way, each store is then bound to the shared path.
      stores.push_back(loaded ? std::move(*loaded) : std::make_unique<GoalStore>());
      stores.back()->set_file(path());
    }
    std::vector<std::thread> threads;
    // Each thread works on its own store, and the stores share only the file.
    for (auto& store : stores) threads.emplace_back([&work, &store] { work(*store); });
    for (auto& thread : threads) thread.join();
  }
};

TEST_F(GoalStoreHeavy, RunsAtOnceKeepEveryGoalAndEveryTurn) {
  constexpr int kRuns = 8;
  // Five rounds, each starting from no file, give races more than one chance to show.
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove(path());
    std::atomic<int> made{0};
    at_once(kRuns, [&](GoalStore& store) {
      // With replace=false exactly one of the eight creates may win; the others must find its goal
      // in the file.
      if (store.create("only one", std::nullopt, false)) ++made;
    });
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ((*GoalStore::load(path()))->goals().size(), 1u);

    // With replace=true all eight succeed, each blocking the goal before it, so the file ends with
    // nine goals and just one of them active.
    at_once(kRuns, [](GoalStore& store) { ASSERT_TRUE(store.create("mine", std::nullopt, true)); });
    auto goals = (*GoalStore::load(path()))->goals();
    EXPECT_EQ(goals.size(), 1u + kRuns);
    EXPECT_EQ(std::count_if(goals.begin(), goals.end(),
                            [](const auto& goal) { return goal.status == GoalStatus::Active; }),
              1);

    at_once(kRuns, [](GoalStore& store) {
      // Eight runs of ten one-token turns must add up to 80 turns and 80 tokens, so no charge may
      // be lost to a concurrent write.
      for (int turn = 0; turn < 10; ++turn) (void)store.account_turn(1, 1);
    });
    // Every store was loaded earlier, yet the charges land on the goal that is active in the file
    // now.
    const auto active = (*GoalStore::load(path()))->active();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->turns_used, 10u * kRuns);
    EXPECT_EQ(active->tokens_used, 10u * kRuns);
  }
}

}  // namespace
}  // namespace quorvel::agent_core
