#include "agent_core/subagents/subagent_factory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "agent_core/profiles/profile_registry.h"

namespace quorvel::agent_core {

Agent make_subagent(const ToolContext& parent, std::string system_prompt) {
  Agent subagent =
      Agent(parent.working_dir, std::move(system_prompt), Agent::kSubagentContextWindow)
          .with_permission_mode(parent.permission_mode);
  // The parent's own flag, not a copy of its value: plan mode switched on while a background
  // subagent or a swarm still runs holds for their next calls too.
  if (parent.plan_mode) subagent = std::move(subagent).with_shared_plan_mode(parent.plan_mode);
  // The user's deny and prompt rules follow the call down: a subagent started under
  // accept_edits or bypass must not reach what the user refused. A prompt rule meets the
  // subagent's refusing approval handler, so it refuses too.
  if (parent.user_rules) {
    std::vector<permissions::PolicyRule> kept;
    for (const permissions::PolicyRule& rule : *parent.user_rules) {
      if (rule.action != permissions::PolicyAction::Allow) kept.push_back(rule);
    }
    if (!kept.empty()) subagent = std::move(subagent).with_policy_rules(kept);
  }
  subagent.tool_context.allowed_dirs = parent.allowed_dirs;
  subagent.tool_context.user_interaction = parent.user_interaction;
  subagent.tool_context.search_url = parent.search_url;
  subagent.tool_context.background = parent.background;
  subagent.tool_context.cron = parent.cron;
  subagent.tool_context.subagent_depth = parent.subagent_depth + 1;
  subagent.subagent_model = parent.subagent_model;
  subagent.takes_notices = false;
  return subagent;
}

std::optional<ToolOutput> subagent_nesting_refusal(const ToolContext& caller) {
  if (caller.subagent_depth < kMaxSubagentDepth) return std::nullopt;
  return ToolOutput::error(std::string(kSubagentNestingLimitText));
}

std::string profile_parameter_description(const ProfileRegistry& profiles) {
  return fmt::format("Subagent personality/profile. Available profiles: {}",
                     fmt::join(profiles.names(), ", "));
}

std::optional<std::string> prompt_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find("prompt");
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  auto prompt = found->get<std::string>();
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

std::string profile_argument(const nlohmann::json& arguments) {
  if (arguments.is_object()) {
    auto found = arguments.find("profile");
    if (found != arguments.end() && found->is_string()) return found->get<std::string>();
  }
  return "default";
}

}  // namespace quorvel::agent_core
