#pragma once

#include <chrono>
#include <mutex>

namespace quorvel::platform {
class CancelFlag;
class Clock;
}  // namespace quorvel::platform

namespace quorvel::agent_core {

// A notification with one stored permit: a notify with nobody waiting is kept, and the next wait
// takes it and returns at once. Waits run on the given clock so that tests drive them.
class WakeSignal {
 public:
  void notify();

  enum class WaitEnd { Elapsed, Notified, Cancelled };
  // Waits until `delay` passes on `clock`, a notify comes or `cancel` is set.
  WaitEnd wait(platform::Clock& clock, std::chrono::nanoseconds delay,
               platform::CancelFlag& cancel);

 private:
  std::mutex mutex_;
  bool permit_ = false;
  bool notified_ = false;                    // a notify reached the current wait
  platform::CancelFlag* waiting_ = nullptr;  // the current wait's own flag
};

}  // namespace quorvel::agent_core
