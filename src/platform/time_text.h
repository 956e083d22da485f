#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quorvel::platform {

// A point in time in UTC with nanosecond resolution (the system clock's own type). It covers the
// years 1677 to 2262; texts and counts outside that span are reading errors, never overflows.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC: "2026-12-14T10:15:00Z"; a fraction of a second only when there is one, with
// 3 digits for whole milliseconds, else 6 for whole microseconds, else 9.
std::string format_rfc3339(UtcTime time);

// Reads a date, "T", "t" or a space, hh:mm:ss with an optional fraction, optional white space,
// then "Z", "UTC" in any case, or a +hh:mm / -hh:mm offset under 24 hours; only white space may
// follow. Dates and times that do not exist (Feb 30, hour 24, second 60) are errors.
[[nodiscard]] tl::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// Whole seconds since 1970-01-01T00:00:00Z, negative before; the fraction is dropped towards the
// past (floor), so 10.7 s past a minute gives 10 and -0.5 s gives -1.
std::int64_t to_unix_seconds(UtcTime time);

// The time `seconds` after (or before) 1970-01-01T00:00:00Z; an error when out of range.
[[nodiscard]] tl::expected<UtcTime, std::string> from_unix_seconds(std::int64_t seconds);

}  // namespace quorvel::platform
