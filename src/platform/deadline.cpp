/*
 * Turns a time limit into a steady-clock point, then answers questions about it. An empty Deadline
 * stands for no limit at all.
 */
#include "platform/deadline.h"

#include <algorithm>
#include <climits>

namespace quorvel::platform {

Deadline deadline_after(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A zero or negative limit gives a deadline that has already passed, so callers stop at once.
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  // Compared before adding, because `now + limit` past the clock's maximum would overflow.
  if (limit > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

int poll_timeout_ms(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, then capped at INT_MAX because poll takes an int: 1.2 ms left gives 2.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool deadline_passed(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace quorvel::platform
