/*
 * CronStore owns one process's cron jobs. It loads them from the cron file, adds and removes jobs
 * through cron_file::update so each change merges with what other processes wrote, and starts the
 * scheduler thread on demand. All job state sits in a shared CronJobs behind its mutex.
 * SchedulerParts hands that state to the loop, together with the wake signal, cancel flag and
 * fired-notice queue. The clock and random source are held by reference and must outlive the
 * store. Changes that affect the loop's wait call wake_->notify(), and the destructor sets the
 * cancel flag and joins the thread.
 */
#include "agent_core/planning/cron_store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent_core/background/background_task_manager.h"
#include "agent_core/planning/cron_file.h"
#include "agent_core/planning/cron_scheduler.h"
#include "agent_core/planning/wake_signal.h"
#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/random_source.h"

namespace quorvel::agent_core {
namespace {

constexpr std::string_view kCronStoreLog = "agent_core::cron";

platform::UtcTime store_utc_now(platform::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now());
}

// A stat failure other than ENOENT or ENOTDIR (a denied search, say) counts as present, so persist
// does not skip a path it merely cannot inspect.
bool is_there(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

void warn_unsaved(const std::string& why) {
  platform::log_warn(kCronStoreLog, "failed to persist cron jobs: {}", why);
}

// Sets the file aside with the reason and returns that reason as the error.
tl::unexpected<std::string> refuse_file(const std::filesystem::path& path, std::string why) {
  platform::set_aside(path, why);
  return tl::unexpected(std::move(why));
}

}  // namespace

CronStore::CronStore(std::shared_ptr<BackgroundTaskManager> background)
    : CronStore(std::move(background), platform::real_clock(), platform::system_random()) {}

CronStore::CronStore(std::shared_ptr<BackgroundTaskManager> background, platform::Clock& clock,
                     platform::RandomSource& random)
    : clock_(clock),
      random_(random),
      background_(std::move(background)),
      jobs_(std::make_shared<CronJobs>()),
      wake_(std::make_shared<WakeSignal>()),
      cancel_(std::make_shared<platform::CancelFlag>()),
      fired_(std::make_shared<FiredNotices>()) {}

CronStore::~CronStore() {
  // The flag is set before taking scheduler_mutex_. start_scheduler checks it under that mutex, so
  // no thread can start after this point.
  cancel_->set();
  std::lock_guard lock(scheduler_mutex_);
  if (scheduler_.joinable()) scheduler_.join();
}

tl::expected<std::unique_ptr<CronStore>, std::string> CronStore::load(
    std::shared_ptr<BackgroundTaskManager> background, const std::filesystem::path& path,
    std::optional<std::vector<std::filesystem::path>> project) {
  return load(std::move(background), path, platform::real_clock(), platform::system_random(),
              std::move(project));
}

tl::expected<std::unique_ptr<CronStore>, std::string> CronStore::load(
    std::shared_ptr<BackgroundTaskManager> background, const std::filesystem::path& path,
    platform::Clock& clock, platform::RandomSource& random,
    std::optional<std::vector<std::filesystem::path>> project) {
  auto store = std::make_unique<CronStore>(std::move(background), clock, random);
  store->jobs_->file = path;
  if (project) store->jobs_->project_roots = canonical_project_roots(*project);
  auto records = cron_file::read_jobs(path);
  // A folder or other non-regular file leaves the store in memory only, without an error.
  if (!records && records.error().not_regular) {
    platform::notify_not_regular_store(path);
    store->jobs_->file.reset();
    return store;
  }
  // Any other read failure sets the file aside, and load fails.
  if (!records) return refuse_file(path, std::move(records.error().text));
  // Jobs fire from now on; the times that passed while no program ran are not replayed.
  const platform::UtcTime loaded_at = store_utc_now(clock);
  CronJobs& jobs = *store->jobs_;
  std::vector<UnrunnableJob> unrunnable;
  // A missing file yields no records.
  for (auto& record : records->value_or(std::vector<conversation::CronJobRecord>{})) {
    // Counting ids first makes later ids land above every loaded one.
    count_cron_id(jobs, record.id);
    // The id is copied before the record moves into the job.
    std::string id = record.id;
    auto schedule = parse_stored_schedule(record, unrunnable);
    CronJob job = CronJob::make(std::move(schedule), std::move(record), loaded_at);
    place_job(jobs, job);
    // insert_or_assign lets a later record with a duplicate id replace the earlier one.
    jobs.map.insert_or_assign(std::move(id), std::move(job));
  }
  announce_unrunnable_jobs(unrunnable);
  // Started even for jobs it will not fire: its visits take in the jobs other processes add.
  if (!jobs.map.empty()) store->start_scheduler();
  return store;
}

void CronStore::set_project(std::vector<std::filesystem::path> folders) {
  {
    std::lock_guard lock(jobs_->mutex);
    // Cached folder answers depend on the roots, so the cache is cleared and every job is placed
    // again.
    jobs_->project_roots = canonical_project_roots(folders);
    jobs_->project_folders.clear();
    for (auto& [id, job] : jobs_->map) place_job(*jobs_, job);
  }
  // Wakes the loop so it recomputes its wait with the new project membership.
  wake_->notify();
}

void CronStore::set_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(jobs_->mutex);
  jobs_->file = std::move(path);
}

std::optional<std::filesystem::path> CronStore::file() const {
  std::lock_guard lock(jobs_->mutex);
  return jobs_->file;
}

tl::expected<std::string, std::string> CronStore::add(std::string schedule, std::string command,
                                                      std::filesystem::path cwd,
                                                      std::map<std::string, std::string> env) {
  // The expression is checked before anything is stored; the record keeps the text as given.
  auto parsed = CronSchedule::parse(normalize_cron_expr(schedule));
  if (!parsed) return tl::unexpected(fmt::format("invalid cron expression: {}", parsed.error()));
  conversation::CronJobRecord record;
  record.schedule_expr = std::move(schedule);
  record.command = std::move(command);
  record.cwd = std::move(cwd);
  record.env = std::move(env);
  const platform::UtcTime now = store_utc_now(clock_);
  record.created_at = now;
  std::string id;
  // The id is taken under the file's lock, after the ids of other processes' jobs are known.
  const auto saved = cron_file::update(*jobs_, now, [&](CronJobs& jobs) {
    id = take_cron_id(jobs);
    record.id = id;
    jobs.map.insert_or_assign(id,
                              CronJob::make(std::move(*parsed), std::move(record), std::nullopt));
    jobs.created_here.insert(id);
    // Marked unsaved so a merge keeps it until written. The id is also dropped from the removals
    // in case an earlier removal of the same id is pending.
    jobs.unsaved_additions.insert(id);
    jobs.unsaved_removals.erase(id);
    return true;
  });
  // The id is still returned when the save fails: the job lives in memory, and a later visit that
  // changes something writes it.
  if (!saved) warn_unsaved(saved.error());
  // Notified before a first start, so a new loop takes the permit instead of having its first
  // wait cut short; a running loop recomputes its wait either way.
  wake_->notify();
  start_scheduler();
  return id;
}

bool CronStore::remove(const std::string& id) {
  bool removed = false;
  const auto saved = cron_file::update(*jobs_, store_utc_now(clock_), [&](CronJobs& jobs) {
    removed = jobs.map.erase(id) > 0;
    // An unsaved addition that is removed again needs no removal entry, because the file never
    // held it.
    if (removed && jobs.unsaved_additions.erase(id) == 0) jobs.unsaved_removals.insert(id);
    return removed;
  });
  if (!saved) warn_unsaved(saved.error());
  if (removed) wake_->notify();
  return removed;
}

std::vector<CronJobSummary> CronStore::list() const {
  std::lock_guard lock(jobs_->mutex);
  std::vector<CronJobSummary> out;
  out.reserve(jobs_->map.size());
  for (const auto& [id, job] : jobs_->map) {
    std::optional<std::string> next_run;
    // No next time (an unparsable or finished schedule) lists no next run.
    if (job.next) next_run = format_offset_time(*job.next);
    out.push_back(
        {job.record.id, job.record.schedule_expr, job.record.command, std::move(next_run)});
  }
  return out;
}

bool CronStore::awaits_own_jobs() const {
  std::lock_guard lock(jobs_->mutex);
  // True when any job made here still exists and has a time to come.
  return std::any_of(jobs_->created_here.begin(), jobs_->created_here.end(),
                     [this](const std::string& id) {
                       const auto found = jobs_->map.find(id);
                       return found != jobs_->map.end() && found->second.next.has_value();
                     });
}

std::vector<conversation::CronJobRecord> CronStore::records() const {
  std::lock_guard lock(jobs_->mutex);
  std::vector<conversation::CronJobRecord> out;
  out.reserve(jobs_->map.size());
  for (const auto& [id, job] : jobs_->map) out.push_back(job.record);
  return out;
}

std::vector<std::string> CronStore::drain_fired() {
  std::lock_guard lock(fired_->mutex);
  // Reading and emptying happen under one lock, so no notice is lost or handed out twice.
  return std::exchange(fired_->texts, {});
}

std::size_t CronStore::pending_count() const {
  std::lock_guard lock(fired_->mutex);
  return fired_->texts.size();
}

void CronStore::start_scheduler() {
  std::lock_guard lock(scheduler_mutex_);
  // No second thread starts, and none starts once shutdown has begun.
  if (scheduler_.joinable() || cancel_->is_set()) return;
  cron_scheduler::SchedulerParts parts{jobs_,   background_, wake_,   fired_,
                                       cancel_, &clock_,     &random_};
  try {
    scheduler_ = std::thread([parts = std::move(parts)] { cron_scheduler::run(parts); });
  } catch (const std::system_error& error) {
    platform::log_error(kCronStoreLog, "failed to start the cron scheduler: {}", error.what());
  }
}

void CronStore::persist() {
  std::optional<std::filesystem::path> file;
  bool unsaved = false;
  {
    std::lock_guard lock(jobs_->mutex);
    file = jobs_->file;
    // Checked under the lock, then released, so the disk checks below do not hold jobs.mutex.
    unsaved = !jobs_->unsaved_additions.empty() || !jobs_->unsaved_removals.empty();
  }
  // Nothing of ours to save and nothing to take in: a listing leaves the disk as it is. A visit
  // under way makes the lock file first, and is waited for below.
  if (file && !unsaved && !is_there(*file) && !is_there(cron_file::lock_path(*file))) return;
  // The callback reports a change only when unsaved changes exist, so a plain visit merges without
  // writing.
  const auto saved = cron_file::update(*jobs_, store_utc_now(clock_), [](const CronJobs& jobs) {
    return !jobs.unsaved_additions.empty() || !jobs.unsaved_removals.empty();
  });
  if (!saved) warn_unsaved(saved.error());
}

}  // namespace quorvel::agent_core
