#include "conversation/cron_job_record.h"

#include <array>

#include "conversation/stored_fields.h"
#include "platform/utf8.h"

namespace quorvel::conversation {
namespace {

using strict_json::Reader;

constexpr std::array<std::string_view, 7> kCronJobKeys = {"id",  "schedule_expr", "command", "cwd",
                                                   "env", "created_at",    "last_run"};

bool read_job(Reader& reader, std::size_t i, CronJobRecord& out) {
  strict_json::SeenKeys<kCronJobKeys.size()> keys(kCronJobKeys);
  const bool ok = reader.members(i, 2, "struct CronJobRecord", [&](std::size_t k, std::size_t v) {
    const std::size_t field = keys.claim(reader, k);
    if (field == kCronJobKeys.size()) return true;
    switch (static_cast<CronJobRecord::Field>(field)) {
      case CronJobRecord::Field::Id:
      case CronJobRecord::Field::ScheduleExpr:
      case CronJobRecord::Field::Command: {
        auto text = reader.read_string(v);
        if (!text) return false;
        (field == 0 ? out.id : field == 1 ? out.schedule_expr : out.command) = std::move(*text);
        return true;
      }
      case CronJobRecord::Field::Cwd: {
        auto text = reader.read_string(v);
        if (!text) return false;
        out.cwd = std::move(*text);
        return true;
      }
      case CronJobRecord::Field::Env: {
        auto env = reader.read_string_map(v, 3);
        if (!env) return false;
        out.env = std::move(*env);
        return true;
      }
      case CronJobRecord::Field::CreatedAt: {
        auto time = stored_fields::read_time(reader, v);
        if (!time) return false;
        out.created_at = *time;
        return true;
      }
      case CronJobRecord::Field::LastRun: {
        auto time = stored_fields::read_optional_time(reader, v);
        if (!time) return false;
        out.last_run = *time;
        return true;
      }
    }
    return false;
  });
  if (!ok) return false;
  for (std::size_t n : {0, 1, 2, 3, 5}) {
    if (!keys.seen(n)) return reader.fail_missing(i, kCronJobKeys[n]);
  }
  return true;
}

}  // namespace

std::optional<CronJobRecord::Field> CronJobRecord::field_id(std::string_view key) {
  for (std::size_t n = 0; n < kCronJobKeys.size(); ++n) {
    if (kCronJobKeys[n] == key) return static_cast<Field>(n);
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
        return reader.elements(0, 1, [&](std::size_t e) {
          CronJobRecord job;
          if (!read_job(reader, e, job)) return false;
          jobs.push_back(std::move(job));
          return true;
        });
      });
}

}  // namespace cron_store
}  // namespace quorvel::conversation
