#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace quorvel::platform {

// A clock for tests: time moves only when told to, and sleep_for advances it at once and
// records the requested duration. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(system_time start = system_time{std::chrono::seconds{1'700'000'000}});

  system_time now() override;
  steady_time steady_now() override;
  // A cancelled sleep is still recorded but does not advance the time.
  bool sleep_for(duration d, const CancelFlag* cancel) override;

  void advance(duration d);
  void set_now(system_time t);
  std::vector<duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  system_time now_;
  steady_time steady_now_{};
  std::vector<duration> sleeps_;
};

}  // namespace quorvel::platform
