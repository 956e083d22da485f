#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The model's tools for scheduled shell commands, on the cron store of the calling agent's
// context; the store's scheduler fires the jobs.

// "cron_create": schedules a command. It runs commands unattended later, so it is put to the user
// like a shell command, with the working folder it will use shown in full. The job outlives the
// session, so no remembered answer covers a call and none given to one is kept.
class CronCreateTool final : public ToolHandler {
 public:
  CronCreateTool();
  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] permissions::ApprovalKey approval_key(
      const nlohmann::json& arguments) const override;
  // The arguments with "cwd" as the absolute, resolved folder the job will run in.
  [[nodiscard]] nlohmann::json approval_arguments(const nlohmann::json& arguments,
                                                  const ToolContext& context) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// "cron_list": every job with its next run time.
class CronListTool final : public ToolHandler {
 public:
  CronListTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// "cron_delete": removes a job by its exact id.
class CronDeleteTool final : public ToolHandler {
 public:
  CronDeleteTool();
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
