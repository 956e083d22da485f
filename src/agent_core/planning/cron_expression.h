#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/time_text.h"

namespace quorvel::agent_core {

// A parsed cron schedule, evaluated in UTC. Fields, separated by white space: seconds (0-59),
// minutes (0-59), hours (0-23), day of month (1-31), month (1-12 or JAN-DEC), day of week (0-7 or
// SUN-SAT, 0 and 7 both Sunday) and an optional year (1970-2262). Each field is "*", "?" (day
// fields only), a value, a range "a-b", a step "*/n", "a/n" or "a-b/n", or a comma list of these.
// When both day fields are restricted a day matches either of them, as in classic cron. The
// shorthands @yearly (@annually), @monthly, @weekly, @daily (@midnight) and @hourly stand alone.
class CronSchedule {
 public:
  // The schedule, or a message naming what is wrong ("expected 6 or 7 fields, found 4").
  [[nodiscard]] static tl::expected<CronSchedule, std::string> parse(std::string_view text);

  // The first scheduled time strictly after `after` (always a whole second), or none when the
  // schedule has no later time.
  [[nodiscard]] std::optional<platform::UtcTime> next_after(platform::UtcTime after) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // bit 0 unused
  std::bitset<13> months_;         // bit 0 unused
  std::bitset<7> days_of_week_;    // 0 is Sunday
  bool day_of_month_any_ = true;
  bool day_of_week_any_ = true;
  std::optional<std::bitset<293>> years_;  // from 1970; none means every year
  // False when the day fields, the months and the years leave no day at all.
  bool some_day_matches_ = true;

  [[nodiscard]] bool day_matches(int year, unsigned month, unsigned day) const;
  [[nodiscard]] bool has_a_matching_day() const;
};

// A classic five-field expression gets "0 " in front (it fires at second 0); any other text is
// returned unchanged for the parser to judge.
[[nodiscard]] std::string normalize_cron_expr(std::string_view expression);

}  // namespace quorvel::agent_core
