/*
 * Implements Clock over two time points that share one mutex: a system time set at construction
 * and a steady time that starts at its epoch. Both move together in advance and in each sleep that
 * is not cancelled. set_now moves only the system time. Every sleep is logged for tests to read
 * back through sleeps().
 */
#include "platform/fake_clock.h"

#include "platform/cancel_flag.h"

namespace quorvel::platform {

FakeClock::FakeClock(system_time start) : now_(start) {}

Clock::system_time FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::steady_time FakeClock::steady_now() {
  std::lock_guard lock(mutex_);
  return steady_now_;
}

// The duration is recorded before the cancel check, so even a cancelled sleep shows up in
// sleeps().
bool FakeClock::sleep_for(duration d, const CancelFlag* cancel) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  if (cancel != nullptr && cancel->is_set()) return false;
  now_ += std::chrono::duration_cast<system_time::duration>(d);
  steady_now_ += std::chrono::duration_cast<steady_time::duration>(d);
  return true;
}

void FakeClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<system_time::duration>(d);
  steady_now_ += std::chrono::duration_cast<steady_time::duration>(d);
}

// Only the system time jumps; steady time stays put, as a wall-clock change would leave it.
void FakeClock::set_now(system_time t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

// Returns a copy taken under the lock, so a caller can read it while other threads keep sleeping.
std::vector<Clock::duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace quorvel::platform
