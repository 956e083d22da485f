#include "agent_core/planning/cron_scheduler.h"

#include <fmt/format.h>

#include <exception>
#include <unordered_map>

#include "agent_core/background/background_task_manager.h"
#include "agent_core/planning/wake_signal.h"
#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/random_source.h"

namespace quorvel::agent_core::cron_scheduler {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "agent_core::cron";
constexpr std::chrono::nanoseconds kIdleWait = 60s;

platform::UtcTime utc_now(platform::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now());
}

void run_passes(const SchedulerParts& parts) {
  while (!parts.cancel->is_set()) {
    const platform::UtcTime now = utc_now(*parts.clock);
    std::vector<DueJob> due;
    {
      std::lock_guard lock(parts.jobs->mutex);
      due = due_jobs(parts.jobs->map, now);
    }
    if (!due.empty()) {
      for (const DueJob& job : due) fire_job(*parts.background, *parts.fired, job);
      continue;
    }
    std::optional<platform::UtcTime> next;
    {
      std::lock_guard lock(parts.jobs->mutex);
      next = next_wakeup(parts.jobs->map);
    }
    std::chrono::nanoseconds delay = kIdleWait;
    if (next) {
      delay = *next - now;
      if (delay < 0ns) delay = 1s;
      delay = jittered_delay(delay, *parts.random);
    }
    parts.wake->wait(*parts.clock, delay, *parts.cancel);
  }
}

}  // namespace

void run(const SchedulerParts& parts) {
  try {
    run_passes(parts);
  } catch (const std::exception& error) {
    platform::log_error(kLogTarget, "cron scheduler stopped: {}", error.what());
  }
}

std::vector<DueJob> due_jobs(CronJobMap& jobs, platform::UtcTime now) {
  std::vector<DueJob> due;
  for (auto& [id, job] : jobs) {
    platform::UtcTime reference = job.reference_instant();
    while (true) {
      const auto next = job.schedule.next_after(reference);
      if (!next || *next > now) break;
      due.push_back({job.record.id, job.record.command, job.record.cwd, job.record.env, *next});
      job.record.last_run = *next;
      reference = *next;
    }
  }
  return due;
}

std::optional<platform::UtcTime> next_wakeup(const CronJobMap& jobs) {
  std::optional<platform::UtcTime> earliest;
  for (const auto& [id, job] : jobs) {
    const auto next = job.schedule.next_after(job.reference_instant());
    if (next && (!earliest || *next < *earliest)) earliest = next;
  }
  return earliest;
}

std::chrono::nanoseconds jittered_delay(std::chrono::nanoseconds delay,
                                        platform::RandomSource& random) {
  if (delay == 0ns) return delay;
  const double factor = 0.9 + 0.2 * random.uniform01();
  const double seconds = std::chrono::duration<double>(delay).count() * factor;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

std::string fire_notice(const DueJob& job) {
  return fmt::format(R"(<cron-fire id="{}" scheduled-at="{}"><![CDATA[{}]]></cron-fire>)", job.id,
                     format_offset_time(job.scheduled_at), job.command);
}

void fire_job(BackgroundTaskManager& background, FiredNotices& fired, const DueJob& job) {
  {
    std::lock_guard lock(fired.mutex);
    fired.texts.push_back(fire_notice(job));
  }
  EnvironmentAdditions env(job.env.begin(), job.env.end());
  // The task id is not needed: the manager queues its own notice when the task ends.
  (void)background.spawn_shell_for_cron(job.command, job.cwd, std::move(env), std::nullopt);
}

}  // namespace quorvel::agent_core::cron_scheduler
