/*
 * Maps scheduled jobs to and from the store's pretty JSON array. One field table drives both the
 * strict reading of each job and field_id's key lookup, so its order must match
 * CronJobRecord::Field. serialize writes the same keys by hand in that order, and
 * write_jobs_pretty stops at the first job whose cwd is not UTF-8.
 */
#include "conversation/cron_job_record.h"

#include <array>

#include "conversation/stored_fields.h"
#include "conversation/strict_record.h"
#include "platform/utf8.h"

namespace quorvel::conversation {
namespace {

using strict_json::Field;
using strict_json::kRequired;
using strict_json::Reader;
using strict_json::value_into;

std::optional<std::map<std::string, std::string>> string_map_value(Reader& reader, std::size_t i,
                                                                   std::size_t depth) {
  return reader.read_string_map(i, depth);
}

// In the order of CronJobRecord::Field.
constexpr std::array<Field<CronJobRecord>, 7> kCronJobFields = {{
    {"id", value_into<&CronJobRecord::id, strict_json::string_value>, kRequired},
    {"schedule_expr", value_into<&CronJobRecord::schedule_expr, strict_json::string_value>,
     kRequired},
    {"command", value_into<&CronJobRecord::command, strict_json::string_value>, kRequired},
    {"cwd", value_into<&CronJobRecord::cwd, strict_json::string_value>, kRequired},
    {"env", value_into<&CronJobRecord::env, string_map_value>},
    {"created_at", value_into<&CronJobRecord::created_at, stored_fields::time_value>, kRequired},
    {"last_run", value_into<&CronJobRecord::last_run, stored_fields::optional_time_value>},
}};

bool read_job(Reader& reader, std::size_t i, std::size_t depth, CronJobRecord& out) {
  return strict_json::read_record(reader, i, depth, "struct CronJobRecord", kCronJobFields, out);
}

}  // namespace

// The index in kCronJobFields is cast straight to Field, so "cwd" at index 3 gives Field::Cwd.
// This holds only while the table stays in the enum's order. A key not in the table, such as
// "Cwd", gives none.
std::optional<CronJobRecord::Field> CronJobRecord::field_id(std::string_view key) {
  for (std::size_t n = 0; n < kCronJobFields.size(); ++n) {
    if (kCronJobFields[n].key == key) return static_cast<Field>(n);
  }
  return std::nullopt;
}

tl::expected<void, RecordError> CronJobRecord::serialize(PrettyJsonWriter& out) const {
  out.begin_object();
  out.key("id");
  out.string(id);
  out.key("schedule_expr");
  out.string(schedule_expr);
  out.key("command");
  out.string(command);
  out.key("cwd");
  // The check comes after the "cwd" key is written, so on failure the writer holds a key with no
  // value. write_jobs_pretty then returns the error without taking the writer's text.
  if (!platform::is_valid_utf8(cwd.native())) {
    return tl::unexpected(RecordError{"path contains invalid UTF-8 characters"});
  }
  out.string(cwd.native());
  out.key("env");
  out.begin_object();
  for (const auto& [name, value] : env) {
    out.key(name);
    out.string(value);
  }
  out.end_object();
  out.key("created_at");
  stored_fields::write_time(out, created_at);
  out.key("last_run");
  stored_fields::write_optional_time(out, last_run);
  out.end_object();
  return {};
}

namespace cron_store {

tl::expected<std::string, RecordError> write_jobs_pretty(const std::vector<CronJobRecord>& jobs) {
  PrettyJsonWriter out;
  out.begin_array();
  for (const auto& job : jobs) {
    if (auto written = job.serialize(out); !written) return tl::unexpected(written.error());
  }
  out.end_array();
  return out.take();
}

tl::expected<std::vector<CronJobRecord>, ReadError> parse_jobs(std::string_view text) {
  return stored_fields::read_file_text<std::vector<CronJobRecord>>(
      text, [](Reader& reader, std::vector<CronJobRecord>& jobs) {
        // The top-level array is at token 0, and each element is read by read_job against the
        // strict job table.
        return strict_json::read_list(reader, 0, 1, jobs, read_job);
      });
}

}  // namespace cron_store
}  // namespace quorvel::conversation
