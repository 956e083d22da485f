/*
 * Lets waiters block until a mutex-guarded counter moves past a value they saw. notify bumps the
 * counter and wakes every waiter.
 */
#include "mcp_client/progress_signal.h"

namespace quorvel::mcp_client {

std::uint64_t ProgressSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void ProgressSignal::notify() {
  std::lock_guard lock(mutex_);
  ++generation_;
  changed_.notify_all();
}

std::uint64_t ProgressSignal::wait_past(std::uint64_t seen, const platform::Deadline& deadline) {
  std::unique_lock lock(mutex_);
  // The predicate makes spurious wake-ups harmless. On a timeout the returned count may still
  // equal `seen`, so callers compare it themselves.
  auto passed = [&] { return generation_ > seen; };
  if (deadline) {
    changed_.wait_until(lock, *deadline, passed);
  } else {
    changed_.wait(lock, passed);
  }
  return generation_;
}

}  // namespace quorvel::mcp_client
