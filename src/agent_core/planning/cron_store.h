#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/planning/cron_job.h"

namespace quorvel::platform {
class CancelFlag;
class Clock;
class RandomSource;
}  // namespace quorvel::platform

namespace quorvel::agent_core {

class BackgroundTaskManager;
class WakeSignal;

// One entry of a listing; `next_run` in the +00:00 form, none when the schedule has no more times.
struct CronJobSummary {
  std::string id;
  std::string schedule_expr;
  std::string command;
  std::optional<std::string> next_run;

  friend bool operator==(const CronJobSummary&, const CronJobSummary&) = default;
};

// The process's scheduled shell commands. Jobs are numbered "cron-1", "cron-2", ...; the store
// runs one scheduler thread that fires due jobs as background shell tasks, and keeps the
// cron-fire notices until an agent run drains them. Dropping the store stops the scheduler.
//
// The cron file is shared by every quorvel process of the user. Each change and each firing
// visits it under its lock: the store takes in what other processes added, removed or fired,
// applies its own change and writes the result, so that jobs made by two processes both survive,
// a job deleted in one does not come back from another, ids never collide and a scheduled time
// fires in one process only.
class CronStore {
 public:
  // An empty store without a file. `clock` and `random` must outlive the store.
  explicit CronStore(std::shared_ptr<BackgroundTaskManager> background);
  CronStore(std::shared_ptr<BackgroundTaskManager> background, platform::Clock& clock,
            platform::RandomSource& random);
  CronStore(const CronStore&) = delete;
  CronStore& operator=(const CronStore&) = delete;
  ~CronStore();

  // The store of the cron file at `path`, bound to it; a missing file gives an empty store.
  // Errors: "failed to read cron file: {}" and "invalid cron file: {}"; a file that exists but
  // fails is set aside before the error is returned, so that a store bound to the path afterwards
  // cannot overwrite it. A folder, FIFO or device there is told to the user and left as it is:
  // the store is then bound to no file, and its jobs live in memory only. A job whose expression
  // cannot be parsed is kept (and written back) but never run, and named in a warning to the user.
  // Jobs fire from the load on: times missed while no program ran are skipped. `project`: the
  // folders of this process's project (see set_project); none, every job is this process's.
  [[nodiscard]] static tl::expected<std::unique_ptr<CronStore>, std::string> load(
      std::shared_ptr<BackgroundTaskManager> background, const std::filesystem::path& path,
      std::optional<std::vector<std::filesystem::path>> project = std::nullopt);
  [[nodiscard]] static tl::expected<std::unique_ptr<CronStore>, std::string> load(
      std::shared_ptr<BackgroundTaskManager> background, const std::filesystem::path& path,
      platform::Clock& clock, platform::RandomSource& random,
      std::optional<std::vector<std::filesystem::path>> project = std::nullopt);

  // The folders of this process's project: its working folder and allowed folders. The file is
  // shared by every project of the user, but this process claims and fires only the jobs whose
  // folder, compared canonically, lies in one of these, and those it made itself; the others
  // wait for a run in their own project. Listing and deleting still see every job.
  void set_project(std::vector<std::filesystem::path> folders);

  void set_file(std::optional<std::filesystem::path> path);
  [[nodiscard]] std::optional<std::filesystem::path> file() const;

  // Validates the expression ("invalid cron expression: {}"), stores a new job with an id that
  // no job of the file has, saves, starts and wakes the scheduler; the new id. A failed save is
  // logged, not returned.
  [[nodiscard]] tl::expected<std::string, std::string> add(std::string schedule,
                                                           std::string command,
                                                           std::filesystem::path cwd,
                                                           std::map<std::string, std::string> env);

  // Removes the job with exactly this id; saves and wakes the scheduler when one was removed.
  bool remove(const std::string& id);

  // Every job of the store, with its kept next time (no calendar walk).
  [[nodiscard]] std::vector<CronJobSummary> list() const;
  // Whether a job this process made is still stored and has a time to come: the scheduled work a
  // headless run waits for.
  [[nodiscard]] bool awaits_own_jobs() const;
  // Copies of the stored records, in listing order.
  [[nodiscard]] std::vector<conversation::CronJobRecord> records() const;

  // The queued cron-fire notices, oldest first; the queue is left empty.
  [[nodiscard]] std::vector<std::string> drain_fired();
  [[nodiscard]] std::size_t pending_count() const;

  // Starts the scheduler thread unless it runs already.
  void start_scheduler();

  // Visits the file: takes in the changes of other processes and writes what this one has not
  // saved yet. A failure is logged as a warning.
  void persist();

 private:
  platform::Clock& clock_;
  platform::RandomSource& random_;
  std::shared_ptr<BackgroundTaskManager> background_;
  std::shared_ptr<CronJobs> jobs_;
  std::shared_ptr<WakeSignal> wake_;
  std::shared_ptr<platform::CancelFlag> cancel_;
  std::shared_ptr<FiredNotices> fired_;

  std::mutex scheduler_mutex_;
  std::thread scheduler_;
};

}  // namespace quorvel::agent_core
