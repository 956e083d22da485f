/*
 * Implements the one-permit wake. A notify sets the flag of the wait in progress or, when no wait
 * is registered, stores a permit that the next wait takes at once. A wait registers its own flag
 * under the mutex and lets the cancel flag set it too. It then sleeps on the clock, unregisters
 * and reads why it ended.
 */
#include "agent_core/planning/wake_signal.h"

#include "platform/cancel_flag.h"
#include "platform/clock.h"

namespace quorvel::agent_core {

void WakeSignal::notify() {
  std::lock_guard lock(mutex_);
  if (waiting_ != nullptr) {
    notified_ = true;
    waiting_->set();
  } else {
    permit_ = true;
  }
}

WakeSignal::WaitEnd WakeSignal::wait(platform::Clock& clock, std::chrono::nanoseconds delay,
                                     platform::CancelFlag& cancel) {
  // The clock sleeps on one flag; this wait's own flag is set by a notify or by the cancel.
  platform::CancelFlag ends_wait;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      return WaitEnd::Notified;
    }
    notified_ = false;
    waiting_ = &ends_wait;
  }
  const std::size_t callback = cancel.on_set([&ends_wait] { ends_wait.set(); });
  clock.sleep_for(delay, &ends_wait);
  cancel.remove_callback(callback);
  bool notified = false;
  {
    std::lock_guard lock(mutex_);
    waiting_ = nullptr;
    notified = notified_;
    notified_ = false;
  }
  // Cancellation is checked first, so it wins over a notify that reached the same wait.
  if (cancel.is_set()) return WaitEnd::Cancelled;
  return notified ? WaitEnd::Notified : WaitEnd::Elapsed;
}

}  // namespace quorvel::agent_core
