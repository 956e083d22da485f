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
// (scaled by a factor in [0.9, 1.1)) or 60 seconds, waking early on the wake signal.
void run(const SchedulerParts& parts);

// Every firing due at `now`, job by job in map order and oldest first within a job; each job's
// `last_run` moves to the last time taken.
[[nodiscard]] std::vector<DueJob> due_jobs(CronJobMap& jobs, platform::UtcTime now);

// The earliest next scheduled time of any job (the first found wins a tie), or none.
[[nodiscard]] std::optional<platform::UtcTime> next_wakeup(const CronJobMap& jobs);

// `delay` times a factor in [0.9, 1.1); zero stays zero.
[[nodiscard]] std::chrono::nanoseconds jittered_delay(std::chrono::nanoseconds delay,
                                                      platform::RandomSource& random);

// <cron-fire id="{}" scheduled-at="{}"><![CDATA[{}]]></cron-fire>
[[nodiscard]] std::string fire_notice(const DueJob& job);

// Queues the notice, then starts the command as a background shell task without a time limit.
void fire_job(BackgroundTaskManager& background, FiredNotices& fired, const DueJob& job);

}  // namespace cron_scheduler
}  // namespace quorvel::agent_core
