#include "agent_core/planning/cron_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "agent_core/planning/store_file_text.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::agent_core::cron_file {
namespace {

namespace fs = std::filesystem;
using conversation::CronJobRecord;
using RecordsById = std::map<std::string, CronJobRecord>;

constexpr std::string_view kCronFileLog = "agent_core::cron";
constexpr std::size_t kMaxCronFileBytes = std::size_t{16} << 20;

// What a visit found of the file.
struct OnDisk {
  // By id, a later record replacing an earlier one as at load.
  RecordsById records;
  bool present = false;
  // It held no job list and has been moved aside; this process's jobs are the best account of
  // the jobs there are, and they take its place.
  bool set_aside = false;
};

tl::expected<OnDisk, std::string> read_records(const fs::path& file) {
  OnDisk found;
  auto records = read_jobs(file);
  if (!records) {
    if (!records.error().bad_content || !platform::set_aside(file, records.error().text)) {
      return tl::unexpected(std::move(records.error().text));
    }
    found.set_aside = true;
    return found;
  }
  if (!*records) return found;
  found.present = true;
  for (CronJobRecord& record : **records) {
    std::string id = record.id;
    found.records.insert_or_assign(std::move(id), std::move(record));
  }
  return found;
}

std::optional<platform::UtcTime> later(std::optional<platform::UtcTime> a,
                                       std::optional<platform::UtcTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The same job, whatever either side knows of its firings.
bool same_job(CronJobRecord a, const CronJobRecord& b) {
  a.last_run = b.last_run;
  return a == b;
}

// An unsaved job of ours whose id another process gave to a job of its own meanwhile (possible
// only after a save of ours failed) moves to a fresh id; theirs keeps it.
void renumber_taken_ids(CronJobs& jobs, const RecordsById& on_disk) {
  const std::vector<std::string> ours(jobs.unsaved_additions.begin(), jobs.unsaved_additions.end());
  for (const std::string& id : ours) {
    const auto theirs = on_disk.find(id);
    const auto found = jobs.map.find(id);
    if (theirs == on_disk.end() || found == jobs.map.end()) continue;
    if (same_job(found->second.record, theirs->second)) continue;
    CronJob job = std::move(found->second);
    jobs.map.erase(found);
    jobs.unsaved_additions.erase(id);
    job.record.id = take_cron_id(jobs);
    platform::log_warn(kCronFileLog, "cron job {} is saved as {}: another process took its id", id,
                       job.record.id);
    if (jobs.created_here.erase(id) > 0) jobs.created_here.insert(job.record.id);
    jobs.unsaved_additions.insert(job.record.id);
    std::string new_id = job.record.id;
    jobs.map.emplace(std::move(new_id), std::move(job));
  }
}

// Folds the file's records into the jobs. A job whose expression this build cannot parse stays
// among them, unscheduled, so that it is written back unchanged; it is added to `unrunnable`
// when it comes in or changes.
void merge(CronJobs& jobs, const RecordsById& on_disk, platform::UtcTime now,
           std::vector<UnrunnableJob>& unrunnable) {
  for (const auto& [id, record] : on_disk) count_cron_id(jobs, id);
  renumber_taken_ids(jobs, on_disk);
  for (const auto& [id, record] : on_disk) {
    if (jobs.unsaved_removals.contains(id)) continue;
    const auto found = jobs.map.find(id);
    if (found != jobs.map.end() && found->second.record.schedule_expr == record.schedule_expr) {
      CronJob& job = found->second;
      const auto last_run = later(job.record.last_run, record.last_run);
      const bool fired_elsewhere = last_run != job.record.last_run;
      const bool moved = job.record.cwd != record.cwd;
      job.record = record;
      job.record.last_run = last_run;
      if (fired_elsewhere) job.refresh_next();
      if (moved) place_job(jobs, job);
      continue;
    }
    // A job another process added fires from now on, as a loaded one does.
    CronJob job = CronJob::make(parse_stored_schedule(record, unrunnable), record, now);
    if (found != jobs.map.end()) {
      job.not_before = found->second.not_before;
      job.record.last_run = later(found->second.record.last_run, record.last_run);
      job.refresh_next();
      place_job(jobs, job);
      found->second = std::move(job);
    } else {
      place_job(jobs, job);
      jobs.map.emplace(id, std::move(job));
    }
  }
  std::erase_if(jobs.map, [&](const auto& entry) {
    return !on_disk.contains(entry.first) && !jobs.unsaved_additions.contains(entry.first);
  });
}

bool holds_exactly(const RecordsById& on_disk, const std::vector<CronJobRecord>& records) {
  if (on_disk.size() != records.size()) return false;
  for (const CronJobRecord& record : records) {
    const auto found = on_disk.find(record.id);
    if (found == on_disk.end() || !(found->second == record)) return false;
  }
  return true;
}

}  // namespace

tl::expected<std::optional<std::vector<CronJobRecord>>, ReadFailure> read_jobs(
    const fs::path& cron_file) {
  auto text = platform::read_file_if_exists(cron_file, kMaxCronFileBytes);
  if (!text) {
    // A folder on the way that is a file means the cron file cannot exist either.
    if (text.error().code == ENOTDIR) return std::nullopt;
    return tl::unexpected(ReadFailure{
        fmt::format("failed to read cron file: {}", planning_files::os_text(text.error())), false,
        text.error().not_regular});
  }
  if (!*text) return std::nullopt;
  if (!platform::is_valid_utf8(**text)) {
    return tl::unexpected(
        ReadFailure{"failed to read cron file: stream did not contain valid UTF-8", true});
  }
  auto records = conversation::cron_store::parse_jobs(**text);
  if (!records) {
    return tl::unexpected(
        ReadFailure{fmt::format("invalid cron file: {}", records.error().text()), true});
  }
  return std::move(*records);
}

fs::path lock_path(const fs::path& cron_file) {
  fs::path lock = cron_file;
  lock += ".lock";
  return lock;
}

tl::expected<void, std::string> update(CronJobs& jobs, platform::UtcTime now,
                                       const std::function<bool(CronJobs&)>& change) {
  std::optional<fs::path> file;
  {
    std::lock_guard guard(jobs.mutex);
    file = jobs.file;
  }
  const auto in_memory_only = [&](std::string why) -> tl::expected<void, std::string> {
    std::lock_guard guard(jobs.mutex);
    (void)change(jobs);
    if (why.empty()) return {};
    return tl::unexpected(std::move(why));
  };
  if (!file) return in_memory_only({});
  if (file->has_parent_path()) {
    if (auto made = platform::create_private_dirs(file->parent_path()); !made) {
      return in_memory_only(fmt::format("failed to create cron directory: {}",
                                        planning_files::os_text(made.error())));
    }
  }
  auto held = platform::FileLock::acquire(lock_path(*file));
  if (!held) {
    return in_memory_only(
        fmt::format("failed to lock cron file: {}", planning_files::os_text(held.error())));
  }
  auto found = read_records(*file);
  if (!found) return in_memory_only(std::move(found.error()));
  const RecordsById& on_disk = found->records;

  std::vector<CronJobRecord> merged;
  std::set<std::string> saved_additions;
  std::set<std::string> saved_removals;
  std::vector<UnrunnableJob> unrunnable;
  bool changed = false;
  {
    std::lock_guard guard(jobs.mutex);
    if (!found->set_aside) merge(jobs, on_disk, now, unrunnable);
    changed = change(jobs) || found->set_aside;
    if (changed) {
      merged.reserve(jobs.map.size());
      for (const auto& [id, job] : jobs.map) merged.push_back(job.record);
      saved_additions = jobs.unsaved_additions;
      saved_removals = jobs.unsaved_removals;
    }
  }
  announce_unrunnable_jobs(unrunnable);
  if (!changed) return {};
  if (!found->present || !holds_exactly(on_disk, merged)) {
    auto text = conversation::cron_store::write_jobs_pretty(merged);
    if (!text)
      return tl::unexpected(fmt::format("failed to write cron file: {}", text.error().text));
    if (auto written = platform::write_file_atomic(*file, *text); !written) {
      return tl::unexpected(
          fmt::format("failed to create cron file: {}", planning_files::os_text(written.error())));
    }
  }
  std::lock_guard guard(jobs.mutex);
  for (const auto& id : saved_additions) jobs.unsaved_additions.erase(id);
  for (const auto& id : saved_removals) jobs.unsaved_removals.erase(id);
  return {};
}

}  // namespace quorvel::agent_core::cron_file
