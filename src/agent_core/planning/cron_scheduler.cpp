/*
 * Runs the background loop that fires cron jobs. Each pass claims the due firings inside
 * cron_file::update, so processes sharing the file do not fire the same time twice. For each
 * firing it queues a <cron-fire> notice and starts the command as a background shell. When nothing
 * is due, it sleeps until the earliest kept next time, with jitter, or for kIdleWait, and wakes
 * early on the wake signal. Job state lives in the shared CronJobs: scheduler_any_due and
 * next_wakeup read it under its mutex, and due_jobs changes it inside update's callback.
 */
#include "agent_core/planning/cron_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "agent_core/background/background_task_manager.h"
#include "agent_core/context/cdata_section.h"
#include "agent_core/planning/cron_file.h"
#include "agent_core/planning/wake_signal.h"
#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/random_source.h"

namespace quorvel::agent_core::cron_scheduler {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCronSchedulerLog = "agent_core::cron";
constexpr std::chrono::nanoseconds kIdleWait = 60s;
constexpr std::chrono::nanoseconds kMaxJitter = 60s;

platform::UtcTime utc_now(platform::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now());
}

// Counts only jobs of this project whose kept next time is at or before now.
bool scheduler_any_due(const CronJobs& jobs, platform::UtcTime now) {
  std::lock_guard lock(jobs.mutex);
  return std::any_of(jobs.map.begin(), jobs.map.end(), [now](const auto& entry) {
    return entry.second.in_project && entry.second.next && *entry.second.next <= now;
  });
}

void run_passes(const SchedulerParts& parts) {
  // The store has just visited the file (loading it, or saving the job that started the loop):
  // the first pass reads it again only when a job is due already.
  bool first = true;
  while (!parts.cancel->is_set()) {
    const platform::UtcTime now = utc_now(*parts.clock);
    const bool visit = !first || scheduler_any_due(*parts.jobs, now);
    first = false;
    const std::vector<DueJob> due =
        visit ? claim_due_jobs(*parts.jobs, now) : std::vector<DueJob>{};
    if (!due.empty()) {
      // After firing, the next pass starts at once without sleeping, since the claim moved the
      // next times and more may already be due.
      for (const DueJob& job : due) fire_job(*parts.background, *parts.fired, job);
      continue;
    }
    std::optional<Wakeup> next;
    {
      std::lock_guard lock(parts.jobs->mutex);
      next = next_wakeup(parts.jobs->map);
    }
    std::chrono::nanoseconds delay = kIdleWait;
    if (next) {
      delay = next->at - now;
      // A time already past waits one second instead of spinning.
      if (delay < 0ns) delay = 1s;
      delay = jittered_delay(delay, next->jitter_cap, *parts.random);
    }
    // Returns on the delay, a wake notification or cancellation; the loop condition then checks
    // cancellation again.
    parts.wake->wait(*parts.clock, delay, *parts.cancel);
  }
}

}  // namespace

void run(const SchedulerParts& parts) {
  try {
    run_passes(parts);
  } catch (const std::exception& error) {
    // Catches only std::exception, so the thread ends with a logged error instead of ending the
    // process.
    platform::log_error(kCronSchedulerLog, "cron scheduler stopped: {}", error.what());
  }
}

std::vector<DueJob> due_jobs(CronJobMap& jobs, platform::UtcTime now) {
  std::vector<DueJob> due;
  for (auto& [id, job] : jobs) {
    if (!job.in_project || !job.next || *job.next > now) continue;
    platform::UtcTime latest = *job.next;
    std::optional<platform::UtcTime> following;
    while ((following = job.schedule->next_after(latest)) && *following <= now) latest = *following;
    due.push_back({job.record.id, job.record.command, job.record.cwd, job.record.env, latest});
    // Recording last_run is the claim that the file write carries to other processes.
    job.record.last_run = latest;
    // The time after the one taken: what refresh_next would find, without walking again.
    job.next = following;
  }
  return due;
}

std::vector<DueJob> claim_due_jobs(CronJobs& jobs, platform::UtcTime now) {
  std::vector<DueJob> due;
  const auto claimed = cron_file::update(jobs, now, [&due, now](CronJobs& held) {
    due = due_jobs(held.map, now);
    // Reports a change only when something was claimed, so update writes only then.
    return !due.empty();
  });
  // The callback runs even on failure, so `due` still holds the firings taken from memory.
  if (!claimed)
    platform::log_warn(kCronSchedulerLog, "failed to persist cron jobs: {}", claimed.error());
  return due;
}

std::optional<Wakeup> next_wakeup(const CronJobMap& jobs) {
  std::optional<Wakeup> earliest;
  const CronJob* winner = nullptr;
  for (const auto& [id, job] : jobs) {
    // The strict "<" keeps the first job in id order on a tie.
    if (job.in_project && job.next && (!earliest || *job.next < earliest->at)) {
      earliest = Wakeup{*job.next, kMaxJitter};
      winner = &job;
    }
  }
  if (winner != nullptr) {
    if (const auto following = winner->schedule->next_after(earliest->at)) {
      // Example: a 5-minute interval gives a 30 s cap, while an hourly one gives 6 min, capped to
      // 60 s. With no following time the cap stays at kMaxJitter.
      earliest->jitter_cap = std::min(kMaxJitter, (*following - earliest->at) / 10);
    }
  }
  return earliest;
}

std::chrono::nanoseconds jittered_delay(std::chrono::nanoseconds delay,
                                        std::chrono::nanoseconds cap,
                                        platform::RandomSource& random) {
  if (delay <= 0ns) return delay;
  // Example: a 120 s delay with a 60 s cap gives a 12 s spread, so the result falls in [108 s, 132
  // s).
  const double spread =
      std::chrono::duration<double>(std::min(delay / 10, std::max(cap, 0ns))).count();
  const double seconds =
      std::chrono::duration<double>(delay).count() + spread * (2.0 * random.uniform01() - 1.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

std::string fire_notice(const DueJob& job) {
  return fmt::format(R"(<cron-fire id="{}" scheduled-at="{}">{}</cron-fire>)", job.id,
                     format_offset_time(job.scheduled_at), cdata_section(job.command));
}

void fire_job(BackgroundTaskManager& background, FiredNotices& fired, const DueJob& job) {
  {
    std::lock_guard lock(fired.mutex);
    // The notice is queued under fired.mutex before the spawn, and the lock is released before the
    // shell starts.
    fired.texts.push_back(fire_notice(job));
  }
  EnvironmentAdditions env(job.env.begin(), job.env.end());
  // The task id is not needed: the manager queues its own notice when the task ends.
  (void)background.spawn_shell_for_cron(job.command, job.cwd, std::move(env), std::nullopt);
}

}  // namespace quorvel::agent_core::cron_scheduler
