/*
 * Implements the agent tool. A call checks nesting depth, reads its arguments, resolves the
 * profile and requires a model. It then builds one subagent, narrowing its tools to the profile's
 * allowed list when that list is non-empty. With agent_id, the subagent is bound to a records file
 * under that id, after first restoring its earlier history when resume is set. With
 * run_in_background, the subagent is handed to the background task manager and the call returns
 * the task id at once. Otherwise the subagent runs on the calling thread under its own cancel
 * flag, relayed from the parent's, and the answer is its final text.
 */
#include "agent_core/subagents/agent_tool.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "agent_core/profiles/profile_registry.h"
#include "agent_core/subagents/background_subagent.h"
#include "agent_core/subagents/subagent_factory.h"
#include "agent_core/subagents/subagent_records.h"
#include "agent_core/subagents/subagent_run.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {

namespace {

nlohmann::json agent_parameters(const ProfileRegistry& profiles) {
  auto property = [](std::string_view type, std::string description) {
    return nlohmann::json{{"description", std::move(description)}, {"type", type}};
  };
  return {
      {"properties",
       {{"prompt", property("string", "The task or question to give the subagent")},
        {"profile", property("string", profile_parameter_description(profiles))},
        {"agent_id",
         property("string",
                  "Optional stable id for the subagent. Used to resume and persist records.")},
        {"resume", property("boolean",
                            "If true and agent_id is set, resume the subagent from its persisted "
                            "records.")},
        {"run_in_background",
         property("boolean", "If true, detach the subagent and return a task id immediately.")}}},
      {"required", {"prompt"}},
      {"type", "object"}};
}

// A missing or non-string agent_id means no records file is used. An empty string is still taken
// as an id.
std::optional<std::string> agent_id_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find("agent_id");
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

SubagentTool::SubagentTool(std::shared_ptr<const ProfileRegistry> profiles)
    : ToolHandler(conversation::Tool::make("agent",
                                           "Spawn a focused subagent with an isolated context to "
                                           "investigate or complete a task. The subagent returns "
                                           "a concise text report.",
                                           agent_parameters(*profiles))),
      profiles_(std::move(profiles)) {}

ToolOutput SubagentTool::call(nlohmann::json arguments, const ToolContext& context,
                              const std::string& /*call_id*/,
                              const platform::CancelFlag& cancel) const {
  if (auto refusal = subagent_nesting_refusal(context)) return std::move(*refusal);
  const auto agent_id = agent_id_argument(arguments);
  // resume is read even without agent_id, but it only takes effect in the records branch below.
  const bool resume = flag_argument(arguments, "resume");
  const bool detach = flag_argument(arguments, "run_in_background");

  auto prompt = prompt_argument(arguments);
  if (!prompt) return ToolOutput::error("prompt is required");
  const std::string profile_name = profile_argument(arguments);
  auto profile = profiles_->get(profile_name);
  if (!profile) return ToolOutput::error(fmt::format("unknown profile: {}", profile_name));
  if (!context.subagent_model) return ToolOutput::error("No LLM is available to run the subagent");
  SharedAgentModel model = context.subagent_model;

  Agent subagent =
      make_subagent(context, profile->system_prompt.value_or(std::string(kSubagentFallbackPrompt)));
  // An empty allowed list keeps every tool the subagent was built with, rather than leaving it
  // none.
  if (!profile->allowed_tools.empty()) {
    subagent.retain_tools(std::set<std::string, std::less<>>(profile->allowed_tools.begin(),
                                                             profile->allowed_tools.end()));
  }
  // The flag is created before the branch so that it serves either the detached task or the
  // foreground relay.
  auto job_signal = std::make_shared<platform::CancelFlag>();

  if (agent_id) {
    // The records file is opened before the detach check, so a bad id or an unreadable records
    // file fails the call before any background task exists.
    auto opened = open_subagent_records(std::move(subagent), *agent_id, resume);
    if (!opened) return ToolOutput::error(std::move(opened.error()));
    subagent = std::move(*opened);
  }

  if (detach) {
    if (!context.background) {
      return ToolOutput::error("No background task manager is available to detach the subagent");
    }
    const std::string id =
        spawn_background_subagent(*context.background, agent_id.value_or("subagent"),
                                  std::move(subagent), std::move(*prompt), job_signal, model);
    return ToolOutput::success(fmt::format(
        "Subagent detached as background task {}. Use task_output to check progress.", id));
  }

  // The call's flag is set when the parent's run is cancelled: the call is answered without
  // waiting, and the relay ends the subagent's run instead of letting it work on unseen. The flag
  // is handed over as const for reading, but it is a live shared object, and a callback on it is
  // what it offers every waiter.
  CancelRelay relay({const_cast<platform::CancelFlag*>(&cancel)}, job_signal);
  // The model is moved in here because nothing on this path uses it again.
  auto outcome = subagent.run(*prompt, job_signal, std::move(model));
  if (!outcome) {
    // As for a detached subagent: a cancel that ends a request in flight reads as the
    // interruption it is, not as the stream's own error.
    const AgentError error = job_signal->is_set() ? AgentError::interrupted() : outcome.error();
    return ToolOutput::error(fmt::format("subagent failed: {}", error.display()));
  }
  return ToolOutput::success(subagent_answer(subagent, kSubagentNoText));
}

}  // namespace quorvel::agent_core
