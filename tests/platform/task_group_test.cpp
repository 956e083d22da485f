/*
 * Checks TaskGroup: spawn starts tasks, and join waits for all of them, including those spawned by
 * running tasks, and returns one message per exception that escaped a task while the other tasks
 * still run. spawn_with_result gives a handle whose take yields either the value or the failure
 * text, and destroying a group joins it.
 */
#include "platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

namespace quorvel::platform {
namespace {

TEST(TaskGroup, JoinReportsEscapedExceptionsAndRunsTheRest) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) group.spawn([&] { ++ran; });
  group.spawn([] { throw std::runtime_error("boom"); });
  group.spawn([] { throw 7; });
  // The messages come in no fixed order, hence the sort below.
  auto errors = group.join();
  EXPECT_EQ(ran, 5);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors,
            (std::vector<std::string>{"task panicked: boom", "task panicked: unknown exception"}));
  // A second join finds nothing left, so each error is reported once.
  EXPECT_TRUE(group.join().empty());
}

TEST(TaskGroup, JoinWaitsForTasksSpawnedByTasks) {
  TaskGroup group;
  std::atomic<int> ran{0};
  group.spawn([&] {
    for (int i = 0; i < 3; ++i) {
      group.spawn([&] {
        // Three children each spawn one grandchild, so 3 + 3 = 6 increments, all waited for by the
        // single join.
        group.spawn([&] { ++ran; });
        ++ran;
      });
    }
  });
  EXPECT_TRUE(group.join().empty());
  EXPECT_EQ(ran, 6);
  // After join the group holds no tasks.
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, NestedGroupsThatWaitOnEachOtherDoNotStarve) {
  // Every leaf waits until all leaves have started: a fixed-size pool would deadlock here.
  constexpr int kOuter = 8;
  constexpr int kInner = 8;
  // The latch opens only after all 64 leaves arrive, so all 64 must be running at once while 8
  // outer tasks block in their inner joins.
  std::latch all_started(kOuter * kInner);
  TaskGroup outer;
  for (int i = 0; i < kOuter; ++i) {
    outer.spawn([&] {
      TaskGroup inner;
      for (int j = 0; j < kInner; ++j) inner.spawn([&] { all_started.arrive_and_wait(); });
      // Throwing here turns an inner failure into an error of the outer group, which the check
      // below would catch.
      if (!inner.join().empty()) throw std::runtime_error("inner failed");
    });
  }
  EXPECT_TRUE(outer.join().empty());
}

TEST(TaskGroup, ResultsCarryValueOrFailure) {
  TaskGroup group;
  auto good = spawn_with_result(group, [] { return std::string("done"); });
  auto bad = spawn_with_result(group, []() -> int { throw std::runtime_error("no value"); });
  auto errors = group.join();
  auto value = good.take();
  // take gives an optional that, when present, holds either the value or the failure text; both
  // layers are checked.
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "done");
  auto failure = bad.take();
  ASSERT_TRUE(failure && !*failure);
  EXPECT_EQ(failure->error(), "task panicked: no value");
  // The failure reaches both the handle and the group's join.
  EXPECT_EQ(errors, std::vector<std::string>{"task panicked: no value"});
}

TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> finished{false};
  {
    TaskGroup group;
    group.spawn([&] {
      // The sleep keeps the task running when the group goes out of scope, so only a joining
      // destructor lets finished be true below.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quorvel::platform
