#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/planning/cron_expression.h"
#include "conversation/cron_job_record.h"
#include "platform/time_text.h"

namespace quorvel::agent_core {

// A scheduled job in memory: its stored record and the schedule parsed once from it.
struct CronJob {
  CronSchedule schedule;
  conversation::CronJobRecord record;
  // Times before this are never fired: a job loaded from the file does not replay the times that
  // passed while no program ran. Kept in memory only.
  std::optional<platform::UtcTime> not_before;

  // The instant after which the next firing is looked for: the last firing, else the creation,
  // but never earlier than `not_before`.
  [[nodiscard]] platform::UtcTime reference_instant() const;
};

// Ordered by id so that listings and firings come in a stable order.
using CronJobMap = std::map<std::string, CronJob>;

// The jobs of a store, shared with its scheduler.
struct CronJobs {
  mutable std::mutex mutex;
  CronJobMap map;
};

// The cron-fire notices queued by the scheduler until an agent run takes them.
struct FiredNotices {
  mutable std::mutex mutex;
  std::vector<std::string> texts;
};

// "2025-06-01T10:05:00+00:00": RFC 3339 with the numeric offset, as the model sees times.
[[nodiscard]] std::string format_offset_time(platform::UtcTime time);

}  // namespace quorvel::agent_core
