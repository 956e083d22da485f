#include "agent_core/planning/cron_job.h"

#include <algorithm>

namespace quorvel::agent_core {

platform::UtcTime CronJob::reference_instant() const {
  const platform::UtcTime base = record.last_run.value_or(record.created_at);
  return not_before ? std::max(base, *not_before) : base;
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
