#include "agent_core/planning/cron_tools.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "agent_core/planning/cron_store.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoCronStore = "cron store is not available";

// The folder a job of this call runs in: "cwd" (an empty text included) resolved against the
// agent's working folder, absolute and canonical, or the refusal text.
tl::expected<fs::path, std::string> job_folder(const nlohmann::json& arguments,
                                               const ToolContext& context) {
  const bool named =
      arguments.is_object() && arguments.contains("cwd") && arguments.at("cwd").is_string();
  const std::string given =
      named ? arguments.at("cwd").get<std::string>() : context.working_dir.string();
  auto resolved = resolve_tool_path(context, given);
  if (!resolved) return tl::unexpected(fmt::format("cwd not allowed: {}", resolved.error()));
  // The cron file holds the folder as JSON text: a job in a folder that text cannot name would
  // make every later save of the file fail, and with it every other job's change.
  if (!platform::is_valid_utf8(resolved->native())) {
    return tl::unexpected(
        fmt::format("cwd not allowed: {} is not a UTF-8 path", platform::display_path(*resolved)));
  }
  return *resolved;
}

}  // namespace

CronCreateTool::CronCreateTool()
    : ToolHandler(conversation::Tool::make(
          "cron_create", "Schedule a shell command to run repeatedly using a cron expression.",
          {{"properties",
            {{"command", {{"description", "Shell command to run"}, {"type", "string"}}},
             {"cwd",
              {{"description", "Working directory (default: agent cwd)"}, {"type", "string"}}},
             {"schedule",
              {{"description", "Cron expression (e.g. '*/5 * * * *')"}, {"type", "string"}}}}},
           {"required", {"schedule", "command"}},
           {"type", "object"}})) {}

std::string CronCreateTool::approval_kind(const nlohmann::json& /*arguments*/) const {
  return std::string(kApprovalRunCommand);
}

permissions::ApprovalKey CronCreateTool::approval_key(const nlohmann::json& arguments) const {
  return permissions::ApprovalKey::single_call(approval_kind(arguments));
}

nlohmann::json CronCreateTool::approval_arguments(const nlohmann::json& arguments,
                                                  const ToolContext& context) const {
  nlohmann::json shown = arguments;
  if (!shown.is_object()) return shown;
  // A folder that is refused makes the call fail anyway; the user sees what was asked for.
  if (auto folder = job_folder(arguments, context)) {
    shown["cwd"] = platform::lossy_utf8(folder->native());
  }
  return shown;
}

ToolOutput CronCreateTool::call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& /*call_id*/,
                                const platform::CancelFlag& /*cancel*/) const {
  std::string schedule = string_argument(arguments, "schedule");
  if (schedule.empty()) return ToolOutput::error("schedule is required");
  std::string command = string_argument(arguments, "command");
  if (command.empty()) return ToolOutput::error("command is required");
  auto folder = job_folder(arguments, context);
  if (!folder) return ToolOutput::error(std::move(folder.error()));
  if (!context.cron) return ToolOutput::error(std::string(kNoCronStore));
  // Jobs run with nobody at the console: no colours, no pager, no password prompt from git.
  std::map<std::string, std::string> env = {
      {"GIT_TERMINAL_PROMPT", "0"}, {"NO_COLOR", "1"}, {"TERM", "dumb"}};
  auto id = context.cron->add(std::move(schedule), std::move(command), std::move(*folder),
                              std::move(env));
  if (!id) return ToolOutput::error(std::move(id.error()));
  return ToolOutput::success(fmt::format("Created cron job {}", *id));
}

CronListTool::CronListTool()
    : ToolHandler(conversation::Tool::make("cron_list", "List all scheduled cron jobs.",
                                           {{"properties", nlohmann::json::object()},
                                            {"required", nlohmann::json::array()},
                                            {"type", "object"}})) {}

ToolOutput CronListTool::call(nlohmann::json /*arguments*/, const ToolContext& context,
                              const std::string& /*call_id*/,
                              const platform::CancelFlag& /*cancel*/) const {
  if (!context.cron) return ToolOutput::success("No cron jobs.");
  // Other processes share the jobs: take in what they changed before listing.
  context.cron->persist();
  const std::vector<CronJobSummary> jobs = context.cron->list();
  if (jobs.empty()) return ToolOutput::success("No cron jobs.");
  std::string text;
  for (const CronJobSummary& job : jobs) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{}: schedule='{}' command='{}' next={}", job.id, job.schedule_expr,
                        job.command, job.next_run.value_or("unknown"));
  }
  return ToolOutput::success(std::move(text));
}

CronDeleteTool::CronDeleteTool()
    : ToolHandler(conversation::Tool::make(
          "cron_delete", "Delete a scheduled cron job by id.",
          {{"properties", {{"id", {{"description", "Cron job id"}, {"type", "string"}}}}},
           {"required", {"id"}},
           {"type", "object"}})) {}

ToolOutput CronDeleteTool::call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& /*call_id*/,
                                const platform::CancelFlag& /*cancel*/) const {
  const std::string id = string_argument(arguments, "id");
  if (id.empty()) return ToolOutput::error("id is required");
  if (!context.cron || !context.cron->remove(id)) {
    return ToolOutput::error(fmt::format("Cron job {} not found", id));
  }
  return ToolOutput::success(fmt::format("Deleted cron job {}", id));
}

}  // namespace quorvel::agent_core
