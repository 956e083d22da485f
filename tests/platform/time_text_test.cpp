/*
 * Checks RFC 3339 text for UtcTime. format_rfc3339 writes UTC with Z and fraction digits in groups
 * of three only as far as needed; parse_rfc3339 reads what it writes and also accepts a space or
 * lower-case t as separator, numeric offsets and a utc zone in any case with trailing spaces,
 * converting to UTC. Impossible dates and times and malformed text are refused, and conversions to
 * and from Unix seconds round down and refuse values out of range.
 */
#include "platform/time_text.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

using namespace std::chrono;

// Builds a time from calendar fields plus a nanosecond part; the tests pass only valid dates here.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return UtcTime(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(TimeText, WritesFractionDigitsOnlyAsNeeded) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "2026-03-01T12:00:00Z"},
      {500'000'000, "2026-03-01T12:00:00.500Z"},
      {250'000, "2026-03-01T12:00:00.000250Z"},
      {1, "2026-03-01T12:00:00.000000001Z"},
      {123'456'789, "2026-03-01T12:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    const UtcTime t = at(2026, 3, 1, 12, 0, 0, c.ns);
    EXPECT_EQ(format_rfc3339(t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Parsing the written text gives back the exact nanosecond value.
    EXPECT_EQ(*back, t);
  }
  // One second before the epoch is written as the last second of the previous day.
  EXPECT_EQ(format_rfc3339(UtcTime(seconds(-1))), "1969-12-31T23:59:59Z");
}

TEST(TimeText, ReadsSeparatorsZonesAndOffsets) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // Offsets are subtracted: 00:30 at -01:45 is 02:15 UTC, and 23:59:59 at +23:59 is 00:00:59. A
  // tenth fraction digit is dropped, not rounded, so .1234567899 keeps 123456789.
  const Case cases[] = {
      {"2026-03-01 12:00:00+02:00", at(2026, 3, 1, 10, 0, 0)},
      {"2026-03-01t12:00:00Z", at(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01T12:00:00 utc", at(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01T12:00:00UtC  ", at(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01T00:30:00-01:45", at(2026, 3, 1, 2, 15, 0)},
      {"2026-03-01T23:59:59+23:59", at(2026, 3, 1, 0, 0, 59)},
      {"2026-03-01T12:00:00.5Z", at(2026, 3, 1, 12, 0, 0, 500'000'000)},
      {"2026-03-01T12:00:00.1234567899Z", at(2026, 3, 1, 12, 0, 0, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-03-01 12:00:00+02:00")), "2026-03-01T10:00:00Z");
}

TEST(TimeText, RejectsWhatDoesNotExist) {
  // Refused include hour 24, second 60, a missing zone, an offset without colon or of 24 hours, a
  // two-digit year, an empty fraction, missing seconds and the last second of year 9999.
  const char* const bad[] = {
      "2026-02-30T00:00:00Z",     "2025-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",     "2026-03-01T24:00:00Z",
      "2026-03-01T12:60:00Z",     "2026-03-01T12:00:60Z",
      "2026-03-01T12:00:00",      "2026-03-01T12:00:00+24:00",
      "2026-03-01T12:00:00Z x",   "2026-03-01X12:00:00Z",
      "26-03-01T12:00:00Z",       "2026-03-01T12:00:00.Z",
      "2026-03-01T12:00Z",        "",
      "2026-03-01T12:00:00+0200", "9999-12-31T23:59:59Z",
  };
  for (const char* text : bad) {
    auto t = parse_rfc3339(text);
    EXPECT_FALSE(t.has_value()) << text;
  }
}

TEST(TimeText, UnixSeconds) {
  EXPECT_EQ(to_unix_seconds(at(2026, 3, 1, 12, 0, 10, 700'000'000)),
            to_unix_seconds(at(2026, 3, 1, 12, 0, 10)));
  // Half a second before the epoch floors to -1 rather than truncating to 0.
  EXPECT_EQ(to_unix_seconds(UtcTime(milliseconds(-500))), -1);
  EXPECT_EQ(format_rfc3339(*from_unix_seconds(-1)), "1969-12-31T23:59:59Z");
  // The largest int64 second count is refused, with the value in the message.
  auto huge = from_unix_seconds(std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "value is not a legal timestamp: 9223372036854775807");
}

}  // namespace
}  // namespace quorvel::platform
