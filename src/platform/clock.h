#pragma once

#include <chrono>

namespace quorvel::platform {

class CancelFlag;

// Time as the program sees it; tests use FakeClock.
class Clock {
 public:
  using system_time = std::chrono::system_clock::time_point;
  using steady_time = std::chrono::steady_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual system_time now() = 0;
  virtual steady_time steady_now() = 0;
  // Sleeps for `d`; returns false at once when `cancel` is (or becomes) set.
  virtual bool sleep_for(duration d, const CancelFlag* cancel) = 0;
};

Clock& real_clock();

}  // namespace quorvel::platform
