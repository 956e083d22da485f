#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/planning/cron_job.h"
#include "platform/time_text.h"

namespace quorvel::platform {
class CancelFlag;
class Clock;
class RandomSource;
}  // namespace quorvel::platform

namespace quorvel::agent_core {

class BackgroundTaskManager;
class WakeSignal;

namespace cron_scheduler {

// One firing found due in a pass: copies of the job's parts and the scheduled time fired.
struct DueJob {
  std::string id;
  std::string command;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;
  platform::UtcTime scheduled_at{};
};

// What the loop shares with its store. The clock and random source must outlive the loop.
struct SchedulerParts {
  std::shared_ptr<CronJobs> jobs;
  std::shared_ptr<BackgroundTaskManager> background;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<FiredNotices> fired;
  std::shared_ptr<platform::CancelFlag> cancel;
  platform::Clock* clock = nullptr;
  platform::RandomSource* random = nullptr;
};

// Passes until `parts.cancel` is set: fire what is due, else sleep until the earliest next time
// (give or take a little jitter) or 60 seconds, waking early on the wake signal. Each pass
// collects its firings during a visit of the cron file (when the store has one), so a time that
// another process fired is not fired here again.
void run(const SchedulerParts& parts);

// The firings due at `now`, one per job of this process's project in map order, judged by each
// job's kept next time: a job whose times were missed (a suspended machine, a long pause) fires
// once, for the latest of them. Each job's `last_run` moves to the time taken, its next time to
// the one after.
[[nodiscard]] std::vector<DueJob> due_jobs(CronJobMap& jobs, platform::UtcTime now);

// due_jobs on the store's jobs, claimed in the cron file when they have one: the firings and the
// new last runs are written under the file's lock, so a time that another process has fired is
// not due here, and one fired here is not due there. When the file cannot be used (logged), the
// firings come from memory alone.
[[nodiscard]] std::vector<DueJob> claim_due_jobs(CronJobs& jobs, platform::UtcTime now);

// When the loop next has something to do, and how late its jitter may make it.
struct Wakeup {
  platform::UtcTime at{};
  // A tenth of the job's interval (the gap to its following time), at most 60 seconds.
  std::chrono::nanoseconds jitter_cap{};
};

// The earliest kept next time of any job of this process's project (the first found wins a tie),
// or none.
[[nodiscard]] std::optional<Wakeup> next_wakeup(const CronJobMap& jobs);

// `delay` moved by a random amount of at most a tenth of it either way, and never later than
// `cap` past it; zero stays zero. Waking early only makes the loop wait again.
[[nodiscard]] std::chrono::nanoseconds jittered_delay(std::chrono::nanoseconds delay,
                                                      std::chrono::nanoseconds cap,
                                                      platform::RandomSource& random);

// <cron-fire id="{}" scheduled-at="{}"><![CDATA[{}]]></cron-fire>, the command in a CDATA
// section that it cannot close.
[[nodiscard]] std::string fire_notice(const DueJob& job);

// Queues the notice, then starts the command as a background shell task without a time limit.
void fire_job(BackgroundTaskManager& background, FiredNotices& fired, const DueJob& job);

}  // namespace cron_scheduler
}  // namespace quorvel::agent_core
