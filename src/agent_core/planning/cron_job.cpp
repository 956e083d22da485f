#include "agent_core/planning/cron_job.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace quorvel::agent_core {

platform::UtcTime CronJob::reference_instant() const {
  const platform::UtcTime base = record.last_run.value_or(record.created_at);
  return not_before ? std::max(base, *not_before) : base;
}

std::optional<std::uint64_t> cron_id_number(std::string_view id) {
  constexpr std::string_view kPrefix = "cron-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void count_cron_id(CronJobs& jobs, std::string_view id) {
  const auto number = cron_id_number(id);
  if (!number) return;
  const std::uint64_t after =
      *number == std::numeric_limits<std::uint64_t>::max() ? *number : *number + 1;
  jobs.next_number = std::max(jobs.next_number, after);
}

std::string take_cron_id(CronJobs& jobs) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  while (jobs.next_number < kLast) {
    std::string id = fmt::format("cron-{}", jobs.next_number++);
    if (!jobs.map.contains(id)) return id;
  }
  // A file that named the last number leaves no room above it: take the lowest free one, which
  // exists since the map cannot hold every number.
  for (std::uint64_t number = 1;; ++number) {
    std::string id = fmt::format("cron-{}", number);
    if (!jobs.map.contains(id)) return id;
  }
}

std::string format_offset_time(platform::UtcTime time) {
  std::string text = platform::format_rfc3339(time);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

}  // namespace quorvel::agent_core
