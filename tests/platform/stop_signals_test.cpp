#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::platform {
namespace {

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> signals;
};

// The listener is process-wide and installed once, so one test holds every case. SIGHUP starts
// ignored, as under nohup.
TEST(StopSignals, EachIsReportedOnceInOrderAndAnIgnoredOneStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction hangup_before {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hangup_before), 0);

  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(listen_for_stop_signals([seen](int signal) {
    std::lock_guard lock(seen->mutex);
    seen->signals.push_back(signal);
    seen->changed.notify_all();
  }));
  EXPECT_FALSE(listen_for_stop_signals([](int) {}));

  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  {
    std::unique_lock lock(seen->mutex);
    seen->changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return seen->signals.size() >= 2; });
    EXPECT_EQ(seen->signals, (std::vector<int>{SIGTERM, SIGINT}));
  }
  // Taken once: the next one would get the default action.
  for (const int signal : {SIGTERM, SIGINT}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
  }
  ::sigaction(SIGHUP, &hangup_before, nullptr);
}

}  // namespace
}  // namespace quorvel::platform
