#include "agent_core/planning/cron_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "agent_core/background/background_task_manager.h"
#include "agent_core/planning/cron_scheduler.h"
#include "agent_core/planning/store_file_text.h"
#include "agent_core/planning/wake_signal.h"
#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/random_source.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

constexpr std::string_view kLogTarget = "agent_core::cron";
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

platform::UtcTime utc_now(platform::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now());
}

// The number of an id "cron-{n}" (a leading "+" allowed), if it has that form.
std::optional<std::uint64_t> id_number(std::string_view id) {
  constexpr std::string_view kPrefix = "cron-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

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
  cancel_->set();
  std::lock_guard lock(scheduler_mutex_);
  if (scheduler_.joinable()) scheduler_.join();
}

tl::expected<std::unique_ptr<CronStore>, std::string> CronStore::load(
    std::shared_ptr<BackgroundTaskManager> background, const std::filesystem::path& path) {
  return load(std::move(background), path, platform::real_clock(), platform::system_random());
}

tl::expected<std::unique_ptr<CronStore>, std::string> CronStore::load(
    std::shared_ptr<BackgroundTaskManager> background, const std::filesystem::path& path,
    platform::Clock& clock, platform::RandomSource& random) {
  auto store = std::make_unique<CronStore>(std::move(background), clock, random);
  store->file_ = path;
  auto text = platform::read_file_if_exists(path, kMaxFileBytes);
  if (!text) {
    // A folder on the way that is a file means the cron file cannot exist either.
    if (text.error().code == ENOTDIR) return store;
    return refuse_file(
        path, fmt::format("failed to read cron file: {}", planning_files::os_text(text.error())));
  }
  if (!*text) return store;
  if (!platform::is_valid_utf8(**text)) {
    return refuse_file(path, "failed to read cron file: stream did not contain valid UTF-8");
  }
  auto records = conversation::cron_store::parse_jobs(**text);
  if (!records) {
    return refuse_file(path, fmt::format("invalid cron file: {}", records.error().text()));
  }
  // Jobs fire from now on; the times that passed while no program ran are not replayed.
  const platform::UtcTime loaded_at = utc_now(clock);
  std::uint64_t highest = 0;
  bool numbered = false;
  for (auto& record : *records) {
    auto schedule = CronSchedule::parse(normalize_cron_expr(record.schedule_expr));
    if (!schedule) {
      return refuse_file(path, fmt::format("invalid cron expression '{}': {}", record.schedule_expr,
                                           schedule.error()));
    }
    if (auto number = id_number(record.id)) {
      highest = numbered ? std::max(highest, *number) : *number;
      numbered = true;
    }
    std::string id = record.id;
    store->jobs_->map.insert_or_assign(std::move(id),
                                       CronJob{std::move(*schedule), std::move(record), loaded_at});
  }
  if (numbered) {
    store->next_id_ = highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1;
  }
  if (!store->jobs_->map.empty()) store->start_scheduler();
  return store;
}

void CronStore::set_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(file_mutex_);
  file_ = std::move(path);
}

std::optional<std::filesystem::path> CronStore::file() const {
  std::lock_guard lock(file_mutex_);
  return file_;
}

tl::expected<std::string, std::string> CronStore::add(std::string schedule, std::string command,
                                                      std::filesystem::path cwd,
                                                      std::map<std::string, std::string> env) {
  auto parsed = CronSchedule::parse(normalize_cron_expr(schedule));
  if (!parsed) return tl::unexpected(fmt::format("invalid cron expression: {}", parsed.error()));
  const std::string id = fmt::format("cron-{}", next_id_.fetch_add(1));
  conversation::CronJobRecord record;
  record.id = id;
  record.schedule_expr = std::move(schedule);
  record.command = std::move(command);
  record.cwd = std::move(cwd);
  record.env = std::move(env);
  record.created_at = utc_now(clock_);
  {
    std::lock_guard lock(jobs_->mutex);
    jobs_->map.insert_or_assign(id, CronJob{std::move(*parsed), std::move(record), std::nullopt});
  }
  // Notified before a first start, so a new loop takes the permit instead of having its first
  // wait cut short; a running loop recomputes its wait either way.
  wake_->notify();
  start_scheduler();
  persist();
  return id;
}

bool CronStore::remove(const std::string& id) {
  bool removed = false;
  {
    std::lock_guard lock(jobs_->mutex);
    removed = jobs_->map.erase(id) > 0;
  }
  if (removed) {
    persist();
    wake_->notify();
  }
  return removed;
}

std::vector<CronJobSummary> CronStore::list() const {
  std::lock_guard lock(jobs_->mutex);
  std::vector<CronJobSummary> out;
  out.reserve(jobs_->map.size());
  for (const auto& [id, job] : jobs_->map) {
    std::optional<std::string> next_run;
    if (auto next = job.schedule.next_after(job.reference_instant())) {
      next_run = format_offset_time(*next);
    }
    out.push_back(
        {job.record.id, job.record.schedule_expr, job.record.command, std::move(next_run)});
  }
  return out;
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
  return std::exchange(fired_->texts, {});
}

std::size_t CronStore::pending_count() const {
  std::lock_guard lock(fired_->mutex);
  return fired_->texts.size();
}

void CronStore::start_scheduler() {
  std::lock_guard lock(scheduler_mutex_);
  if (scheduler_.joinable() || cancel_->is_set()) return;
  cron_scheduler::SchedulerParts parts{jobs_,   background_, wake_,   fired_,
                                       cancel_, &clock_,     &random_};
  try {
    scheduler_ = std::thread([parts = std::move(parts)] { cron_scheduler::run(parts); });
  } catch (const std::system_error& error) {
    platform::log_error(kLogTarget, "failed to start the cron scheduler: {}", error.what());
  }
}

void CronStore::persist() {
  std::lock_guard save_lock(save_mutex_);
  const auto path = file();
  if (!path) return;
  const auto fail = [](const std::string& why) {
    platform::log_warn(kLogTarget, "failed to persist cron jobs: {}", why);
  };
  if (path->has_parent_path()) {
    if (auto made = platform::create_private_dirs(path->parent_path()); !made) {
      return fail(fmt::format("failed to create cron directory: {}",
                              planning_files::os_text(made.error())));
    }
  }
  const std::vector<conversation::CronJobRecord> copied = records();
  auto text = conversation::cron_store::write_jobs_pretty(copied);
  if (!text) return fail(fmt::format("failed to write cron file: {}", text.error().text));
  if (auto written = platform::write_file_atomic(*path, *text); !written) {
    return fail(
        fmt::format("failed to create cron file: {}", planning_files::os_text(written.error())));
  }
}

}  // namespace quorvel::agent_core
