#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "conversation/pretty_json_writer.h"
#include "conversation/read_error.h"
#include "conversation/record_error.h"
#include "platform/time_text.h"

namespace quorvel::conversation {

// One scheduled shell command of the user's scheduled-job store.
struct CronJobRecord {
  enum class Field { Id, ScheduleExpr, Command, Cwd, Env, CreatedAt, LastRun };

  std::string id;
  std::string schedule_expr;  // the cron expression
  std::string command;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;
  platform::UtcTime created_at{};
  std::optional<platform::UtcTime> last_run;

  // The field a member key names (exact, case-sensitive); none for a member to skip.
  static std::optional<Field> field_id(std::string_view key);

  // Writes the record as a pretty object where `out` stands. Fails only when "cwd" is not
  // valid UTF-8 ("path contains invalid UTF-8 characters"); writing stops there.
  [[nodiscard]] tl::expected<void, RecordError> serialize(PrettyJsonWriter& out) const;

  friend bool operator==(const CronJobRecord&, const CronJobRecord&) = default;
};

namespace cron_store {

// The whole text of the store: a pretty JSON array of the jobs ([] when empty).
[[nodiscard]] tl::expected<std::string, RecordError> write_jobs_pretty(
    const std::vector<CronJobRecord>& jobs);

// Reads the store's whole text: a JSON array of jobs.
[[nodiscard]] tl::expected<std::vector<CronJobRecord>, ReadError> parse_jobs(std::string_view text);

}  // namespace cron_store
}  // namespace quorvel::conversation
