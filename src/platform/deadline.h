#pragma once

#include <chrono>
#include <optional>

namespace quorvel::platform {

// A point on the steady clock after which a wait gives up; none means "never".
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Now plus `limit`; a limit the clock cannot represent gives no deadline at all, so a huge
// limit never wraps round into "already passed".
[[nodiscard]] Deadline deadline_after(std::chrono::nanoseconds limit);

// The milliseconds poll() should wait for `deadline`: -1 for none, 0 once it has passed, and the
// remaining time rounded up otherwise (so a wake-up never comes just before the deadline).
[[nodiscard]] int poll_timeout_ms(const Deadline& deadline);

[[nodiscard]] bool deadline_passed(const Deadline& deadline);

}  // namespace quorvel::platform
