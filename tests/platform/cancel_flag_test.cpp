/*
 * Checks a one-shot cancellation flag through each way of observing it: a blocking wait_for, a
 * pollable descriptor, and callbacks registered with on_set. Once set, the flag stays set, so
 * later waits, polls and registrations all see it at once. The callback tests pin down
 * re-entrancy: a callback may query the flag, remove itself and register others while set() runs
 * it, and remove_callback from another thread must not return while that callback is still
 * running. The last test shows real_clock().sleep_for ending early through the same flag.
 */
#include "platform/cancel_flag.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/clock.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(CancelFlag, SetWakesABlockedWait) {
  auto flag = std::make_shared<CancelFlag>();
  // Not yet set, so a short wait times out and reports false.
  EXPECT_FALSE(flag->wait_for(1ms));
  // The longest timeout there is must still mean "wait", not overflow into "no time at all".
  auto waiter = std::async(std::launch::async,
                           [flag] { return flag->wait_for(std::chrono::nanoseconds::max()); });
  // Gives the waiter time to block before the set, so the test exercises waking rather than an
  // already-set flag.
  std::this_thread::sleep_for(20ms);
  flag->set();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(flag->is_set());
  // A zero timeout on a set flag returns true without waiting.
  EXPECT_TRUE(flag->wait_for(0ns));
}

TEST(CancelFlag, WaitFdBecomesReadableForPoll) {
  auto flag = std::make_shared<CancelFlag>();
  const int fd = flag->wait_fd();
  ASSERT_GE(fd, 0);
  pollfd idle{fd, POLLIN, 0};
  // A zero poll timeout returns 0 because nothing is readable before the set.
  EXPECT_EQ(::poll(&idle, 1, 0), 0);

  auto waiter = std::async(std::launch::async, [fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 600'000) == 1 && (p.revents & POLLIN);
  });
  std::this_thread::sleep_for(20ms);
  flag->set();
  // A second set must neither break readiness nor be needed for it.
  flag->set();
  EXPECT_TRUE(waiter.get());

  // A descriptor asked for after the set is ready at once, and stays ready for every poller.
  CancelFlag late;
  late.set();
  pollfd ready{late.wait_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 1);
  // Nothing reads the descriptor, so readiness is level-like and a second poll sees it too.
  EXPECT_EQ(::poll(&ready, 1, 0), 1);
}

TEST(CancelFlag, CallbacksRunOnceAndRemovedOnesNever) {
  CancelFlag flag;
  int first = 0, removed = 0, late = 0;
  flag.on_set([&] { ++first; });
  const auto id = flag.on_set([&] { ++removed; });
  flag.remove_callback(id);
  flag.set();
  flag.set();
  // Registering after the set runs the callback straight away, which is why late is already 1
  // below.
  flag.on_set([&] { ++late; });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(late, 1);
}

TEST(CancelFlag, CallbacksMayUseTheFlagAndRemoveThemselves) {
  CancelFlag flag;
  std::size_t self = 0;
  bool saw_set = false;
  int other_runs = 0;
  // self receives the id once on_set returns; the callback reads it only when set() runs, by which
  // time it is filled in.
  self = flag.on_set([&] {
    saw_set = flag.is_set() && flag.wait_for(0ns);
    flag.remove_callback(self);
    flag.on_set([&] { ++other_runs; });
  });
  flag.set();
  EXPECT_TRUE(saw_set);
  EXPECT_EQ(other_runs, 1);
}

TEST(CancelFlag, RemoveWaitsForARunningCallback) {
  CancelFlag flag;
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  const auto id = flag.on_set([&] {
    started.set_value();
    release.get_future().wait();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  // The callback runs on this thread and parks on release, so remove_callback is called while it
  // is mid-run.
  std::thread setter([&] { flag.set(); });
  started.get_future().wait();
  auto remover = std::async(std::launch::async, [&] {
    flag.remove_callback(id);
    // True only if remove_callback blocked until the callback's final sleep and store finished.
    return finished.load();
  });
  release.set_value();
  EXPECT_TRUE(remover.get()) << "remove_callback returned while the callback still ran";
  setter.join();
}

TEST(CancelFlag, RealClockSleepEndsEarlyWhenCancelled) {
  auto flag = std::make_shared<CancelFlag>();
  std::thread setter([flag] {
    std::this_thread::sleep_for(20ms);
    flag->set();
  });
  // A cancelled sleep returns false; ten minutes is long enough that passing implies the early
  // wake.
  EXPECT_FALSE(real_clock().sleep_for(10min, flag.get()));
  setter.join();
  // With no flag, a sleep that runs its full time returns true.
  EXPECT_TRUE(real_clock().sleep_for(1ms, nullptr));
}

}  // namespace
}  // namespace quorvel::platform
