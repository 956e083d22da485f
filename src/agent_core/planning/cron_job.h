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
  // None when the stored expression cannot be parsed (a hand edit, another version): the job is
  // kept in the file and listed, but never run.
  std::optional<CronSchedule> schedule;
  conversation::CronJobRecord record;
  // Times before this are never fired: a job loaded from the file does not replay the times that
  // passed while no program ran. Kept in memory only.
  std::optional<platform::UtcTime> not_before;
  // The first scheduled time after `reference_instant()`, kept so that neither a scheduler pass
  // nor a listing walks the calendar for every job; `refresh_next` after any change to the
  // schedule, the last firing or `not_before`. None: no time to come.
  std::optional<platform::UtcTime> next;
  // The job's folder lies in this process's project (or the job was made here): only such jobs
  // are claimed and fired by this process; the others wait for a run in their own project.
  bool in_project = true;

  // A job with its next time computed.
  [[nodiscard]] static CronJob make(std::optional<CronSchedule> schedule,
                                    conversation::CronJobRecord record,
                                    std::optional<platform::UtcTime> not_before);

  // The instant after which the next firing is looked for: the last firing, else the creation,
  // but never earlier than `not_before`.
  [[nodiscard]] platform::UtcTime reference_instant() const;

  void refresh_next();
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
  // The jobs this process made: a headless run stays for these alone.
  std::set<std::string> created_here;
  // The canonical folders of this process's project (its working folder and allowed folders);
  // none: every job counts as this process's (a store without a project).
  std::optional<std::vector<std::filesystem::path>> project_roots;
  // Whether a job folder (as stored) lies in the project, worked out once per folder.
  std::map<std::string, bool> project_folders;
};

// Whether `folder`, compared canonically, lies in one of the project's folders; `jobs.mutex`
// held.
[[nodiscard]] bool in_project(CronJobs& jobs, const std::filesystem::path& folder);

// Sets `job.in_project` for this process; `jobs.mutex` held.
void place_job(CronJobs& jobs, CronJob& job);

// The canonical form of each folder, for `CronJobs::project_roots`.
[[nodiscard]] std::vector<std::filesystem::path> canonical_project_roots(
    const std::vector<std::filesystem::path>& folders);

// A stored job whose expression this build cannot parse.
struct UnrunnableJob {
  std::string id;
  std::string schedule_expr;
  std::string why;
};

// The schedule of a stored record; none (and the job added to `unrunnable`) when its expression
// cannot be parsed.
[[nodiscard]] std::optional<CronSchedule> parse_stored_schedule(
    const conversation::CronJobRecord& record, std::vector<UnrunnableJob>& unrunnable);

// Tells the user, in one warning, that these jobs are kept but not run; a job (by id and
// expression) is named once per process, so passes that meet it again stay quiet. Called without
// `jobs.mutex` held: it writes to the console.
void announce_unrunnable_jobs(const std::vector<UnrunnableJob>& jobs);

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
