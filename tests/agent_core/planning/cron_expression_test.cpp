/*
 * Exercises cron text handling through table-driven cases. normalize_cron_expr only prepends a
 * seconds field to five-field input. CronSchedule::parse turns six- or seven-field text or an
 * @-shorthand into a schedule or an error message. next_after yields the first scheduled instant
 * strictly after a given time, or nothing when none remains. Each row streams its input into the
 * failure output so a failing row names itself.
 */
#include "agent_core/planning/cron_expression.h"

#include <gtest/gtest.h>

#include "platform/time_text.h"

namespace quorvel::agent_core {
namespace {

// Dereferences the parse result unchecked, so every literal passed here must be a well-formed RFC
// 3339 time.
platform::UtcTime at(std::string_view text) {
  return *platform::parse_rfc3339(text);
}

TEST(CronExpression, NormalizeAddsASecondsFieldToFiveFieldsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Only a five-field input gains "0 " in front, and it is prepended to the text as given, leading
  // blanks and tab included. Six fields, shorthands and a three-field string come back unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"*/5 * * * *", "0 */5 * * * *"},
           {"0 */5 * * * *", "0 */5 * * * *"},
           {"  1  2 * *\t3  ", "0   1  2 * *\t3  "},
           {"@daily", "@daily"},
           {"* * *", "* * *"},
       }) {
    EXPECT_EQ(normalize_cron_expr(c.in), c.out) << c.in;
  }
}

TEST(CronExpression, NextTimes) {
  struct Case {
    std::string_view expr;
    std::string_view after;
    std::string_view next;
  };
  // Worked rows: "10-12/2" selects hours 10 and 12, and 10:15:30 itself is excluded, so the answer
  // is 12:15:30. The 29th of February from 2025 first falls in 2028. 2100 is not a leap year, so
  // the year list leads to 2104. With month 2 and MON, the first February Monday after June 2025
  // is 2026-02-02.
  for (const Case& c : std::initializer_list<Case>{
           {"0 * * * * *", "2025-06-01T10:00:30Z", "2025-06-01T10:01:00Z"},
           // Strictly after: a scheduled instant itself is not returned again.
           {"0 * * * * *", "2025-06-01T10:01:00Z", "2025-06-01T10:02:00Z"},
           {"0 * * * * *", "2025-06-01T10:00:59.999Z", "2025-06-01T10:01:00Z"},
           {"* * * * * *", "2025-06-01T10:00:00.5Z", "2025-06-01T10:00:01Z"},
           {"0 */5 * * * *", "2025-06-01T10:07:00Z", "2025-06-01T10:10:00Z"},
           {"0 0 9 * * *", "2025-06-01T09:00:00Z", "2025-06-02T09:00:00Z"},
           {"30 15 10-12/2 * * *", "2025-06-01T10:15:30Z", "2025-06-01T12:15:30Z"},
           {"0 0 0 1 JAN,jul *", "2025-06-01T00:00:00Z", "2025-07-01T00:00:00Z"},
           {"0 0 0 31 * *", "2025-06-01T00:00:00Z", "2025-07-31T00:00:00Z"},
           {"0 0 0 29 2 *", "2025-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
           {"0 0 0 29 2 * 2100,2104", "2025-01-01T00:00:00Z", "2104-02-29T00:00:00Z"},
           // A day of week with an impossible day of month: the either rule still matches.
           {"0 0 0 31 2 MON", "2025-06-01T00:00:00Z", "2026-02-02T00:00:00Z"},
           // Day of week: names, 7 as Sunday, and a day field left open with "?".
           {"0 0 12 ? * MON", "2025-06-01T00:00:00Z", "2025-06-02T12:00:00Z"},
           {"0 0 12 * * 7", "2025-06-02T00:00:00Z", "2025-06-08T12:00:00Z"},
           // Both day fields restricted: either one matches.
           {"0 0 0 15 * SUN", "2025-06-02T00:00:00Z", "2025-06-08T00:00:00Z"},
           {"0 0 0 1 1 * 2027", "2025-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
           {"@hourly", "2025-06-01T10:00:00Z", "2025-06-01T11:00:00Z"},
           {"@WEEKLY", "2025-06-02T00:00:00Z", "2025-06-08T00:00:00Z"},
           {"0 59 23 31 12 *", "2025-12-31T23:59:00Z", "2026-12-31T23:59:00Z"},
           // A step past the field's end, even one at the int's limit, selects the start alone.
           {"0 1/2147483647 * * * *", "2025-06-01T10:00:00Z", "2025-06-01T10:01:00Z"},
           {"0 59/2147483647 * * * *", "2025-06-01T10:00:00Z", "2025-06-01T10:59:00Z"},
           {"0 0-59/2147483647 * * * *", "2025-06-01T10:00:00Z", "2025-06-01T11:00:00Z"},
           {"0 0 5/2147483643 * * *", "2025-06-01T10:00:00Z", "2025-06-02T05:00:00Z"},
           {"0 0 0 1 1 * 2262/2147483647", "2025-06-01T10:00:00Z", "2262-01-01T00:00:00Z"},
       }) {
    // ASSERT stops the whole test at the first row that fails to parse, printing the parser's
    // message.
    auto schedule = CronSchedule::parse(c.expr);
    ASSERT_TRUE(schedule) << c.expr << ": " << schedule.error();
    auto next = schedule->next_after(at(c.after));
    ASSERT_TRUE(next) << c.expr;
    EXPECT_EQ(platform::format_rfc3339(*next), c.next) << c.expr << " after " << c.after;
  }
}

// Each of these parses but has no instant left, so next_after returns an empty result rather than
// searching forever. For example, February has at most 29 days even in the leap year 2028.
TEST(CronExpression, SchedulesWithoutAFurtherTime) {
  // The 29th of February in years none of which is a leap year never comes either.
  for (std::string_view expr : {"0 0 0 30 2 *", "0 0 0 1 1 * 2020", "0 0 0 31 4,6,9,11 *",
                                "0 0 0 31 2 *", "0 0 0 29 2 * 2100,2200", "0 0 0 30-31 2 * 2028"}) {
    auto schedule = CronSchedule::parse(expr);
    ASSERT_TRUE(schedule) << expr;
    EXPECT_FALSE(schedule->next_after(at("2025-06-01T00:00:00Z"))) << expr;
  }
}

// Parse itself counts only 6 or 7 fields, so five-field text must go through normalize_cron_expr
// first. "?" is accepted in the day fields but rejected in seconds. Years are bounded to
// 1970-2262.
TEST(CronExpression, RejectedExpressionsSayWhy) {
  struct Case {
    std::string_view expr;
    std::string_view message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"* * * *", "expected 6 or 7 fields, found 4"},
           {"", "expected 6 or 7 fields, found 0"},
           {"0 0 0 * * * * *", "expected 6 or 7 fields, found 8"},
           {"60 * * * * *", "value 60 out of range 0-59 in the seconds field"},
           {"0 0 24 * * *", "value 24 out of range 0-23 in the hours field"},
           {"0 0 0 0 * *", "value 0 out of range 1-31 in the day-of-month field"},
           {"0 0 0 * FOO *", "invalid value 'FOO' in the month field"},
           {"0 */0 * * * *", "invalid step '0' in the minutes field"},
           {"0 5-1 * * * *", "range 5-1 runs backwards in the minutes field"},
           {"0 1,,2 * * * *", "empty list item in the minutes field"},
           {"? * * * * *", "invalid value '?' in the seconds field"},
           {"@fortnightly", "unknown shorthand '@fortnightly'"},
           {"0 0 0 1 1 * 1969", "value 1969 out of range 1970-2262 in the year field"},
       }) {
    auto schedule = CronSchedule::parse(c.expr);
    ASSERT_FALSE(schedule) << c.expr;
    EXPECT_EQ(schedule.error(), c.message) << c.expr;
  }
}

}  // namespace
}  // namespace quorvel::agent_core
