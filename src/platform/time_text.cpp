/*
 * Formats and reads RFC 3339 date-times for UtcTime, and converts UtcTime to and from Unix
 * seconds. Parsing walks the text with a Cursor, reading fixed-width digit fields and single
 * separators. It then checks calendar and clock ranges, converts to seconds since the epoch, and
 * rejects any count beyond kMaxSeconds. Rejecting those counts means adding the fraction can never
 * overflow the 64-bit nanosecond count: 9223372035 s plus 999999999 ns still fits.
 */
#include "platform/time_text.h"

#include <fmt/format.h>

#include <limits>

namespace quorvel::platform {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Whole seconds that fit a nanosecond count of 64 bits, with room for any fraction.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// peek gives '\0' past the end, so take and the fraction loop also test at_end.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }
  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` digits.
  bool number(std::size_t n, int& out) {
    // On failure nothing is consumed and `out` keeps its old value.
    if (text_.size() - pos_ < n) return false;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    out = value;
    return true;
  }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }
  std::string_view rest() const { return text_.substr(pos_); }
  void advance(std::size_t n) { pos_ += n; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

tl::unexpected<std::string> invalid(std::string_view text, std::string_view why) {
  return tl::unexpected(fmt::format("invalid date-time \"{}\": {}", text, why));
}

// Only `a` is upper-cased, so `b` must already be upper-case, as "UTC" is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string format_rfc3339(UtcTime time) {
  // floor rounds towards the past, so 1 ns before the epoch falls on 1969-12-31 with a clock part
  // of 23:59:59.999999999.
  const auto day = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<nanoseconds> clock(time - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto fraction = clock.subseconds().count();
  if (fraction != 0) {
    // For example, 1.5 s has a fraction of 500000000 ns and prints ".500"; 123000 ns prints
    // ".000123".
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += 'Z';
  return out;
}

tl::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.number(4, year) || !in.take('-') || !in.number(2, month) || !in.take('-') ||
      !in.number(2, day)) {
    return invalid(text, "expected a date as YYYY-MM-DD");
  }
  if (!(in.take('T') || in.take('t') || in.take(' '))) {
    return invalid(text, "expected \"T\" between date and time");
  }
  if (!in.number(2, hour) || !in.take(':') || !in.number(2, minute) || !in.take(':') ||
      !in.number(2, second)) {
    return invalid(text, "expected a time as hh:mm:ss");
  }
  std::int64_t fraction_ns = 0;
  if (in.take('.')) {
    int digits = 0;
    while (is_digit(in.peek()) && !in.at_end()) {
      // Digits past nanoseconds are read and dropped.
      if (digits < 9) fraction_ns = fraction_ns * 10 + (in.peek() - '0');
      ++digits;
      in.skip();
    }
    if (digits == 0) return invalid(text, "expected digits after the point");
    // Pads to nanoseconds: ".5" reads 5 with one digit, times 10 eight times, giving 500000000 ns.
    for (int d = digits; d < 9; ++d) fraction_ns *= 10;
  }
  in.skip_space();
  std::int64_t offset_seconds = 0;
  // "Z" needs nothing more than being consumed, and it must be upper-case.
  if (in.take('Z')) {
  } else if (in.rest().size() >= 3 && iequals(in.rest().substr(0, 3), "UTC")) {
    in.advance(3);
  } else if (in.peek() == '+' || in.peek() == '-') {
    const bool negative = in.peek() == '-';
    in.skip();
    int offset_hours = 0, offset_minutes = 0;
    if (!in.number(2, offset_hours) || !in.take(':') || !in.number(2, offset_minutes)) {
      return invalid(text, "expected an offset as +hh:mm");
    }
    if (offset_hours > 23 || offset_minutes > 59) return invalid(text, "offset out of range");
    // "+05:30" gives 19800 s; it is subtracted below, so 10:00+05:30 becomes 04:30Z.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (negative ? -1 : 1);
  } else {
    return invalid(text, "expected a time zone (Z, UTC or an offset)");
  }
  in.skip_space();
  if (!in.at_end()) return invalid(text, "unexpected text after the time zone");

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches month 13 and Feb 30; four digits always keep the year within chrono's range.
  if (!date.ok()) return invalid(text, "no such date");
  // Second 60 is refused, so leap seconds cannot be read.
  if (hour > 23 || minute > 59 || second > 59) return invalid(text, "no such time");

  // sys_days counts days since 1970-01-01, negative before, and a four-digit year keeps this
  // product far from overflow.
  const std::int64_t whole = std::chrono::sys_days(date).time_since_epoch().count() * 86400 +
                             hour * 3600 + minute * 60 + second - offset_seconds;
  // Checked before any UtcTime is built, so out-of-range text is an error rather than a wrapped
  // value.
  if (whole > kMaxSeconds || whole < -kMaxSeconds) return invalid(text, "out of range");
  return UtcTime(seconds(whole)) + nanoseconds(fraction_ns);
}

std::int64_t to_unix_seconds(UtcTime time) {
  return std::chrono::floor<seconds>(time).time_since_epoch().count();
}

tl::expected<UtcTime, std::string> from_unix_seconds(std::int64_t count) {
  // Uses the same bound as parsing, so every accepted count plus any fraction stays representable.
  if (count > kMaxSeconds || count < -kMaxSeconds) {
    return tl::unexpected(fmt::format("value is not a legal timestamp: {}", count));
  }
  return UtcTime(seconds(count));
}

}  // namespace quorvel::platform
