#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/planning/cron_job.h"
#include "platform/time_text.h"

namespace quorvel::agent_core::cron_file {

// Every quorvel process of the user shares the cron file, so every change to it, and every
// firing, happens under an exclusive lock held across reading and writing it. The lock is taken
// on this file beside it (the cron file's name with ".lock" appended): the cron file itself is
// replaced by rename, which a lock on it would not survive.
[[nodiscard]] std::filesystem::path lock_path(const std::filesystem::path& cron_file);

// Why the cron file could not be read: "failed to read cron file: {}" or "invalid cron file: {}".
struct ReadFailure {
  std::string text;
  // The file is there but holds no job list (as opposed to a failed read).
  bool bad_content = false;
  // A folder, FIFO or device is there: it is left as it is, neither read nor replaced.
  bool not_regular = false;
};

// The file's records in file order; none for a missing file (or folder).
[[nodiscard]] tl::expected<std::optional<std::vector<conversation::CronJobRecord>>, ReadFailure>
read_jobs(const std::filesystem::path& cron_file);

// Runs `change` on the jobs, with `jobs.mutex` held; it gives whether it changed anything the
// file should hold. When the jobs have a file, the two are brought together around it under the
// file's lock: the file is read first and merged into the jobs (jobs that other processes added
// come in and fire from `now` on, jobs they removed go unless this process added them and has
// not saved them yet, and each job keeps the later of the two last firings); after a change, the
// merged list is written when it differs from the file's. A file that holds no job list is set
// aside, and this process's jobs take its place. `change` runs even when the file cannot
// be used; the error then says why, for the caller's warning, and this process's unsaved changes
// wait for the next visit that changes something.
[[nodiscard]] tl::expected<void, std::string> update(CronJobs& jobs, platform::UtcTime now,
                                                     const std::function<bool(CronJobs&)>& change);

}  // namespace quorvel::agent_core::cron_file
