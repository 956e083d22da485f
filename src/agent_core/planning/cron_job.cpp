/*
 * Keeps the in-memory side of cron jobs: each job's next firing, whether a job belongs to this
 * process's project, unique "cron-{n}" ids, and warnings for stored expressions that do not parse.
 * CronJob::make and refresh_next keep `next` in step with reference_instant. in_project caches its
 * answer per stored folder in jobs.project_folders, and place_job uses it unless the job was made
 * here. count_cron_id pushes next_number past every numbered id seen, so take_cron_id starts above
 * them. Functions taking CronJobs expect jobs.mutex held; announce_unrunnable_jobs uses its own
 * process-wide lock instead.
 */
#include "agent_core/planning/cron_job.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "platform/notice.h"

namespace quorvel::agent_core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCronJobLog = "agent_core::cron";
// A file of many broken jobs names the first few; the rest are counted.
constexpr std::size_t kCronJobNamedUnrunnable = 5;

// weakly_canonical resolves the existing prefix and normalizes the rest. When it fails, lexical
// normalization still gives a path that can be compared, so the caller never sees an error.
fs::path cron_job_canonical(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  if (ec) canonical = folder.lexically_normal();
  return canonical;
}

// Whether `path` is `root` or lies below it, component by component (a trailing separator
// of either side aside).
bool cron_job_below(const fs::path& root, const fs::path& path) {
  // A trailing separator iterates as an empty component, and both sides skip it. Root "/a/b/"
  // therefore matches path "/a/b/c" through "/", "a" and "b". Path "/a/bc" fails because "bc"
  // differs from "b", so a mere string prefix does not count.
  auto at = path.begin();
  for (auto part = root.begin(); part != root.end(); ++part) {
    if (part->empty()) continue;
    while (at != path.end() && at->empty()) ++at;
    if (at == path.end() || *at != *part) return false;
    ++at;
  }
  return true;
}

}  // namespace

CronJob CronJob::make(std::optional<CronSchedule> schedule, conversation::CronJobRecord record,
                      std::optional<platform::UtcTime> not_before) {
  // in_project starts true; callers that know the project run place_job afterwards.
  CronJob job{std::move(schedule), std::move(record), not_before, std::nullopt, true};
  job.refresh_next();
  return job;
}

platform::UtcTime CronJob::reference_instant() const {
  const platform::UtcTime base = record.last_run.value_or(record.created_at);
  // Example: last run at 10:00 and not_before at 12:00 give 12:00, so the times in between are
  // never looked for.
  return not_before ? std::max(base, *not_before) : base;
}

void CronJob::refresh_next() {
  // A job without a schedule gets no next time, so it is never due.
  next = schedule ? schedule->next_after(reference_instant()) : std::nullopt;
}

bool in_project(CronJobs& jobs, const fs::path& folder) {
  if (!jobs.project_roots) return true;
  // The cache is keyed by the folder as stored. A new entry starts false, so a relative folder
  // stays outside the project.
  const auto [entry, inserted] = jobs.project_folders.try_emplace(folder.native(), false);
  if (inserted && folder.is_absolute()) {
    const fs::path canonical = cron_job_canonical(folder);
    entry->second =
        std::any_of(jobs.project_roots->begin(), jobs.project_roots->end(),
                    [&](const fs::path& root) { return cron_job_below(root, canonical); });
  }
  return entry->second;
}

void place_job(CronJobs& jobs, CronJob& job) {
  // created_here is checked first, so a job made here fires even when its folder lies outside
  // every root.
  job.in_project = jobs.created_here.contains(job.record.id) || in_project(jobs, job.record.cwd);
}

std::vector<fs::path> canonical_project_roots(const std::vector<fs::path>& folders) {
  std::vector<fs::path> roots;
  roots.reserve(folders.size());
  for (const fs::path& folder : folders) {
    // A relative root would match by accident of the process's own folder: none is taken.
    if (folder.is_absolute()) roots.push_back(cron_job_canonical(folder));
  }
  return roots;
}

std::optional<CronSchedule> parse_stored_schedule(const conversation::CronJobRecord& record,
                                                  std::vector<UnrunnableJob>& unrunnable) {
  // The normalized form is only parsed; the report carries the expression as stored.
  auto schedule = CronSchedule::parse(normalize_cron_expr(record.schedule_expr));
  if (schedule) return std::move(*schedule);
  unrunnable.push_back({record.id, record.schedule_expr, std::move(schedule.error())});
  return std::nullopt;
}

void announce_unrunnable_jobs(const std::vector<UnrunnableJob>& jobs) {
  // Keyed by id and expression, so a job edited to a different bad expression is announced again.
  // The lock is released before notify_user runs.
  static std::mutex announced_mutex;
  static std::set<std::pair<std::string, std::string>> announced;
  std::vector<const UnrunnableJob*> fresh;
  {
    std::lock_guard lock(announced_mutex);
    for (const UnrunnableJob& job : jobs) {
      if (announced.emplace(job.id, job.schedule_expr).second) fresh.push_back(&job);
    }
  }
  if (fresh.empty()) return;
  std::string text;
  // Example: 7 fresh jobs name the first 5 and end with "and 2 more such jobs".
  for (std::size_t i = 0; i < fresh.size() && i < kCronJobNamedUnrunnable; ++i) {
    if (!text.empty()) text += "; ";
    text += fmt::format("cron job {} is kept but not run: invalid cron expression '{}': {}",
                        fresh[i]->id, fresh[i]->schedule_expr, fresh[i]->why);
  }
  if (fresh.size() > kCronJobNamedUnrunnable) {
    text += fmt::format("; and {} more such jobs", fresh.size() - kCronJobNamedUnrunnable);
  }
  platform::notify_user(kCronJobLog, text);
}

std::optional<std::uint64_t> cron_id_number(std::string_view id) {
  constexpr std::string_view kPrefix = "cron-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  // The "+" is stripped before from_chars, and the next character must then be a digit. "cron-+7"
  // gives 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow and trailing characters both give none: "cron-7x" stops before "x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void count_cron_id(CronJobs& jobs, std::string_view id) {
  const auto number = cron_id_number(id);
  if (!number) return;
  const std::uint64_t after =
      *number == std::numeric_limits<std::uint64_t>::max() ? *number : *number + 1;
  jobs.next_number = std::max(jobs.next_number, after);
}

std::string take_cron_id(CronJobs& jobs) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Each attempt advances next_number, skipping ids the map already holds; the maximum itself is
  // never handed out by this loop.
  while (jobs.next_number < kLast) {
    std::string id = fmt::format("cron-{}", jobs.next_number++);
    if (!jobs.map.contains(id)) return id;
  }
  // A file that named the last number leaves no room above it: take the lowest free one, which
  // exists since the map cannot hold every number.
  for (std::uint64_t number = 1;; ++number) {
    std::string id = fmt::format("cron-{}", number);
    if (!jobs.map.contains(id)) return id;
  }
}

std::string format_offset_time(platform::UtcTime time) {
  std::string text = platform::format_rfc3339(time);
  // Example: "...T10:05:00Z" becomes "...T10:05:00+00:00".
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

}  // namespace quorvel::agent_core
