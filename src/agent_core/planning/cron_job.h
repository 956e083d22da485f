#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The jobs of a store, shared with its scheduler, and what ties them to the cron file.
struct CronJobs {
  mutable std::mutex mutex;
  CronJobMap map;
  // None: the jobs live in memory only.
  std::optional<std::filesystem::path> file;
  // This process's own additions and removals that the file does not hold yet. Other processes
  // write the same file, so a save applies these to what it finds there instead of writing the
  // map over it.
  std::set<std::string> unsaved_additions;
  std::set<std::string> unsaved_removals;
  // The number of the next id "cron-{n}"; it only grows, past every id this process has seen.
  std::uint64_t next_number = 1;
};

// The number of an id "cron-{n}" (a leading "+" allowed), if it has that form.
[[nodiscard]] std::optional<std::uint64_t> cron_id_number(std::string_view id);

// Makes sure the next id comes after `id`, when it is a numbered one. `jobs.mutex` held.
void count_cron_id(CronJobs& jobs, std::string_view id);

// A fresh id "cron-{n}" that no job of the map has; `jobs.mutex` held.
[[nodiscard]] std::string take_cron_id(CronJobs& jobs);

// The cron-fire notices queued by the scheduler until an agent run takes them.
struct FiredNotices {
  mutable std::mutex mutex;
  std::vector<std::string> texts;
};

// "2025-06-01T10:05:00+00:00": RFC 3339 with the numeric offset, as the model sees times.
[[nodiscard]] std::string format_offset_time(platform::UtcTime time);

}  // namespace quorvel::agent_core
