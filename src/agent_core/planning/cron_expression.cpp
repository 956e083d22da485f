/*
 * Parses cron expressions into one bitset per field and searches forward for the next matching UTC
 * second. CronSchedule::parse splits the text on white space and expands a lone @ shorthand. It
 * then runs each field through parse_field, whose list items, ranges and steps set bits that are
 * copied into the schedule. has_a_matching_day is evaluated once at parse time, so next_after can
 * return at once for a schedule no calendar day can satisfy. next_after then steps through year,
 * month, day, hour, minute and second, resetting the lower units whenever a higher one advances,
 * until every field matches or the year passes 2262.
 */
#include "agent_core/planning/cron_expression.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

namespace quorvel::agent_core {
namespace {

using namespace std::chrono;

// Bounds of the year field. 2262 - 1970 + 1 = 293 values, which is the size of the years_ bitset.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2262;

// Limits, names and `?` permission for one field position. kFields is indexed by the field's
// position in the expression.
struct FieldRule {
  std::string_view name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] stands for min + i
  bool allows_question_mark;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Padded to the shared array size; parse_value skips the empty entries, so only SUN-SAT match by
// name and 7 has no name.
constexpr std::array<std::string_view, 12> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI",
                                                        "SAT", "",    "",    "",    "",    ""};

// Listed in expression order. Day-of-week runs to 7 so that both 0 and 7 are accepted; parse folds
// 7 onto Sunday.
constexpr std::array<FieldRule, 7> kFields = {{
    {"seconds", 0, 59, nullptr, false},
    {"minutes", 0, 59, nullptr, false},
    {"hours", 0, 23, nullptr, false},
    {"day-of-month", 1, 31, nullptr, true},
    {"month", 1, 12, &kMonthNames, false},
    {"day-of-week", 0, 7, &kDayNames, true},
    {"year", kFirstYear, kLastYear, nullptr, false},
}};

// Runs of separators count as one and leading or trailing ones are dropped, so "  0  0 " gives two
// parts and an empty text gives none.
std::vector<std::string_view> split_fields(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    at = end;
  }
  return parts;
}

// ASCII-only case folding; any byte outside a-z is compared as it is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Names are tried before numerals. For example, "feb" in the month field gives min 1 + index 1 =
// 2. from_chars takes no leading '+', so "+5" is invalid. It does take '-', so "-5" parses and is
// then rejected as out of range.
tl::expected<int, std::string> parse_value(std::string_view text, const FieldRule& rule) {
  if (rule.names != nullptr) {
    for (std::size_t i = 0; i < rule.names->size(); ++i) {
      if (!(*rule.names)[i].empty() && iequals(text, (*rule.names)[i])) {
        return rule.min + static_cast<int>(i);
      }
    }
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return tl::unexpected(fmt::format("invalid value '{}' in the {} field", text, rule.name));
  }
  if (value < rule.min || value > rule.max) {
    return tl::unexpected(fmt::format("value {} out of range {}-{} in the {} field", value,
                                      rule.min, rule.max, rule.name));
  }
  return value;
}

// Parses one field into `out` (bit i means the value min + i). `any` tells whether the field
// was written as "*" or "?" alone.
tl::expected<void, std::string> parse_field(std::string_view text, const FieldRule& rule,
                                            std::vector<bool>& out, bool& any) {
  // `out` is reset on every call, so bits from the previous field cannot leak in. Its size is max
  // - min + 1: 60 for seconds, 8 for day-of-week.
  out.assign(static_cast<std::size_t>(rule.max - rule.min + 1), false);
  any = text == "*" || (rule.allows_question_mark && text == "?");
  if (text.empty()) return tl::unexpected(fmt::format("empty {} field", rule.name));
  std::size_t at = 0;
  // Because `at` moves past each comma and the loop runs while at <= size, a trailing comma leaves
  // one empty item, which is rejected. "1,,2" is rejected the same way.
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(at, comma - at);
    at = comma + 1;
    if (item.empty())
      return tl::unexpected(fmt::format("empty list item in the {} field", rule.name));
    std::string_view range = item;
    int step = 1;
    // Example: "10-30/7" gives range "10-30" with step 7, selecting 10, 17 and 24.
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      const auto [end, ec] =
          std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() ||
          step <= 0) {
        return tl::unexpected(
            fmt::format("invalid step '{}' in the {} field", step_text, rule.name));
      }
    }
    int low = rule.min;
    int high = rule.max;
    if (range == "*" || (rule.allows_question_mark && range == "?")) {
      // the whole range
    } else if (const auto dash = range.find('-'); dash != std::string_view::npos && dash > 0) {
      auto first = parse_value(range.substr(0, dash), rule);
      if (!first) return tl::unexpected(first.error());
      auto last = parse_value(range.substr(dash + 1), rule);
      if (!last) return tl::unexpected(last.error());
      // A backwards range such as "5-2" is rejected rather than wrapped around the field's end.
      if (*first > *last) {
        return tl::unexpected(
            fmt::format("range {}-{} runs backwards in the {} field", *first, *last, rule.name));
      }
      low = *first;
      high = *last;
    } else {
      auto value = parse_value(range, rule);
      if (!value) return tl::unexpected(value.error());
      low = *value;
      // "a/n" means from a to the end of the range in steps of n.
      high = item.find('/') != std::string_view::npos ? rule.max : *value;
    }
    // Counted in a wider type: a step near the int's limit would otherwise wrap past `high` to a
    // negative value. A step beyond the range selects `low` alone.
    for (std::int64_t v = low; v <= high; v += step) {
      out[static_cast<std::size_t>(v - rule.min)] = true;
    }
  }
  return {};
}

// Each expansion has six fields and no year. The empty view means unknown, which the caller
// checks. For example, @weekly becomes Sunday at 00:00:00.
std::string_view expand_shorthand(std::string_view word) {
  if (iequals(word, "@yearly") || iequals(word, "@annually")) return "0 0 0 1 1 *";
  if (iequals(word, "@monthly")) return "0 0 0 1 * *";
  if (iequals(word, "@weekly")) return "0 0 0 * * 0";
  if (iequals(word, "@daily") || iequals(word, "@midnight")) return "0 0 0 * * *";
  if (iequals(word, "@hourly")) return "0 0 * * * *";
  return {};
}

// Length of the month from the month's last day in the chrono calendar, so February of a leap year
// gives 29.
unsigned days_in_month(int year, unsigned month) {
  return static_cast<unsigned>(
      (std::chrono::year{year} / std::chrono::month{month} / std::chrono::last).day());
}

// Bit i moves to i + offset. Day-of-month bit 0 (day 1) lands on bit 1, which leaves bit 0 of
// days_of_month_ and months_ unused.
template <std::size_t N>
void copy_bits(const std::vector<bool>& bits, int offset, std::bitset<N>& out) {
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out.set(i + static_cast<std::size_t>(offset));
  }
}

}  // namespace

tl::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view text) {
  // Only a single token starting with '@' is a shorthand. "@daily 5" has two fields and fails the
  // count check below.
  std::vector<std::string_view> fields = split_fields(text, " \t\n\r\v\f");
  if (fields.size() == 1 && !fields[0].empty() && fields[0].front() == '@') {
    const std::string_view expanded = expand_shorthand(fields[0]);
    if (expanded.empty()) return tl::unexpected(fmt::format("unknown shorthand '{}'", fields[0]));
    fields = split_fields(expanded, " ");
  }
  // A classic five-field expression fails here; normalize_cron_expr is what prepends the seconds
  // field.
  if (fields.size() != 6 && fields.size() != 7) {
    return tl::unexpected(fmt::format("expected 6 or 7 fields, found {}", fields.size()));
  }
  CronSchedule schedule;
  std::vector<bool> bits;
  // Both are reused across fields; parse_field reassigns them on every call.
  bool any = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto parsed = parse_field(fields[i], kFields[i], bits, any); !parsed) {
      return tl::unexpected(parsed.error());
    }
    switch (i) {
      case 0:
        copy_bits(bits, 0, schedule.seconds_);
        break;
      case 1:
        copy_bits(bits, 0, schedule.minutes_);
        break;
      case 2:
        copy_bits(bits, 0, schedule.hours_);
        break;
      case 3:
        copy_bits(bits, 1, schedule.days_of_month_);
        schedule.day_of_month_any_ = any;
        break;
      case 4:
        copy_bits(bits, 1, schedule.months_);
        break;
      case 5:
        for (std::size_t d = 0; d < bits.size(); ++d) {
          // d % 7 folds value 7 onto Sunday (0), so "5-7" selects Friday, Saturday and Sunday.
          if (bits[d]) schedule.days_of_week_.set(d % 7);
        }
        schedule.day_of_week_any_ = any;
        break;
      default:
        // A "*" year leaves years_ empty, meaning every year. A six-field expression never reaches
        // this case, so its years_ also stays empty.
        if (!any) {
          schedule.years_.emplace();
          copy_bits(bits, 0, *schedule.years_);
        }
        break;
    }
  }
  // Computed once here, so next_after can reject an impossible schedule without walking to 2262.
  schedule.some_day_matches_ = schedule.has_a_matching_day();
  return schedule;
}

bool CronSchedule::has_a_matching_day() const {
  // Every month holds every weekday, so a restricted day of week matches somewhere on its own or,
  // with the day of month restricted too, by the either rule.
  if (day_of_month_any_ || !day_of_week_any_) return true;
  // The 29th of February counts only if some allowed year is a leap year; with no year field a
  // leap year is assumed. For example, "0 0 0 29 2 * 2021-2023" has no matching day, and "0 0 0 30
  // 2 *" never has one.
  bool leap_year_allowed = !years_;
  for (int y = kFirstYear; years_ && y <= kLastYear && !leap_year_allowed; ++y) {
    leap_year_allowed =
        years_->test(static_cast<std::size_t>(y - kFirstYear)) && std::chrono::year{y}.is_leap();
  }
  for (unsigned mo = 1; mo <= 12; ++mo) {
    if (!months_.test(mo)) continue;
    // 2001 is not a leap year, which does not matter for the months other than February that use
    // it.
    const unsigned longest = mo == 2 ? (leap_year_allowed ? 29 : 28) : days_in_month(2001, mo);
    for (unsigned d = 1; d <= longest; ++d) {
      if (days_of_month_.test(d)) return true;
    }
  }
  return false;
}

// c_encoding gives 0 for Sunday, matching the layout of days_of_week_. When both fields are
// restricted the result is an either-or match. For example, "0 0 0 13 * 5" matches every 13th and
// every Friday.
bool CronSchedule::day_matches(int year, unsigned month, unsigned day) const {
  const bool dom = days_of_month_.test(day);
  const unsigned weekday =
      std::chrono::weekday{std::chrono::sys_days{std::chrono::year{year} /
                                                 std::chrono::month{month} / std::chrono::day{day}}}
          .c_encoding();
  const bool dow = days_of_week_.test(weekday);
  if (day_of_month_any_ && day_of_week_any_) return true;
  if (day_of_month_any_) return dow;
  if (day_of_week_any_) return dom;
  return dom || dow;
}

std::optional<platform::UtcTime> CronSchedule::next_after(platform::UtcTime after) const {
  // A day that no allowed month holds (the 31st of February) would otherwise cost a walk through
  // every year to the last.
  if (!some_day_matches_) return std::nullopt;
  // Flooring drops any fraction and the added second keeps the result strictly later. For example,
  // 10:00:00.5 starts the search at 10:00:01.
  const auto start = floor<seconds>(after) + seconds{1};
  const auto start_day = floor<days>(start);
  const year_month_day date{start_day};
  const hh_mm_ss clock_time{start - start_day};
  int y = static_cast<int>(date.year());
  unsigned mo = static_cast<unsigned>(date.month());
  unsigned d = static_cast<unsigned>(date.day());
  int h = static_cast<int>(clock_time.hours().count());
  int mi = static_cast<int>(clock_time.minutes().count());
  int s = static_cast<int>(clock_time.seconds().count());
  // A start before 1970 is moved to the first instant of 1970, the earliest year the walk can
  // reach.
  if (y < kFirstYear) {
    y = kFirstYear;
    mo = 1;
    d = 1;
    h = mi = s = 0;
  }
  // Each step moves to the start of the next candidate unit, so the walk ends within a bounded
  // number of steps per year even for schedules that never match.
  while (y <= kLastYear) {
    if (years_ && !years_->test(static_cast<std::size_t>(y - kFirstYear))) {
      ++y;
      mo = d = 1;
      h = mi = s = 0;
      continue;
    }
    if (mo > 12) {
      ++y;
      mo = d = 1;
      h = mi = s = 0;
      continue;
    }
    // The day test also catches days pushed past the month's end by ++d, such as the 31st of
    // April, and moves on to the next month.
    if (!months_.test(mo) || d > days_in_month(y, mo)) {
      ++mo;
      d = 1;
      h = mi = s = 0;
      continue;
    }
    if (!day_matches(y, mo, d)) {
      ++d;
      h = mi = s = 0;
      continue;
    }
    // An hour pushed past 23 by ++h moves on to the next day. The day test above runs again before
    // any hour is checked.
    if (h > 23) {
      ++d;
      h = mi = s = 0;
      continue;
    }
    if (!hours_.test(static_cast<std::size_t>(h))) {
      ++h;
      mi = s = 0;
      continue;
    }
    if (mi > 59) {
      ++h;
      mi = s = 0;
      continue;
    }
    if (!minutes_.test(static_cast<std::size_t>(mi))) {
      ++mi;
      s = 0;
      continue;
    }
    // A second past 59 carries into the minute; the minute test above then carries further if
    // needed.
    if (s > 59 || !seconds_.test(static_cast<std::size_t>(s))) {
      if (s > 59) {
        ++mi;
        s = 0;
      } else {
        ++s;
      }
      continue;
    }
    const sys_days day_point{year{y} / month{mo} / day{d}};
    const auto result = day_point + hours{h} + minutes{mi} + seconds{s};
    // The last representable instant lies in 2262; later candidates do not exist.
    if (result > floor<seconds>(platform::UtcTime::max())) return std::nullopt;
    return platform::UtcTime{result};
  }
  // The walk passed kLastYear without a match.
  return std::nullopt;
}

std::string normalize_cron_expr(std::string_view expression) {
  if (split_fields(expression, " \t\n\r\v\f").size() == 5) {
    return "0 " + std::string(expression);
  }
  return std::string(expression);
}

}  // namespace quorvel::agent_core
