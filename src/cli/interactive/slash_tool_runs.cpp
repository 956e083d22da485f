/*
 * Runs one tool directly for "/web", "/skill" and "/swarm", outside any model turn. Each command
 * builds its tool and JSON arguments and then calls run_directly. That function copies the agent's
 * call context under the lock, clears the copy's event sink, and calls the tool with a fixed call
 * id and the session's cancel flag. The tool's error flag and text become the reply as they are.
 */
#include "cli/interactive/slash_tool_runs.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "agent_core/profiles/profile_registry.h"
#include "agent_core/skills/skill_registry.h"
#include "agent_core/skills/skill_tool.h"
#include "agent_core/subagents/agent_swarm_tool.h"
#include "agent_core/tools/builtin/web_search_tool.h"

namespace quorvel::cli {
namespace {

SlashReply run_directly(const CommandContext& state, const agent_core::ToolHandler& tool,
                        nlohmann::json arguments, const std::string& call_id,
                        const platform::CancelFlag& cancel) {
  agent_core::ToolContext context;
  {
    std::lock_guard lock(state.agent->mutex);
    // The context is assigned into a local copy so the lock is released before the tool runs,
    // which may take a long time; clearing the sink below changes only that copy.
    context = state.agent->agent.call_context();
  }
  // The reply is all the user sees of the call: the run's console handlers stay out of it.
  context.event_sink = nullptr;
  const agent_core::ToolOutput output = tool.call(std::move(arguments), context, call_id, cancel);
  return SlashReply{output.is_error, output.text()};
}

}  // namespace

SlashReply run_web_search(const CommandContext& state, const std::string& query,
                          const platform::CancelFlag& cancel) {
  // Reached from "/web" with no words after it.
  if (query.empty()) return reply_error("/web requires a query.");
  const agent_core::WebSearchTool tool;
  return run_directly(state, tool, nlohmann::json{{"query", query}}, "slash-web", cancel);
}

SlashReply run_skill(const CommandContext& state, const slash::Skill& skill,
                     const platform::CancelFlag& cancel) {
  if (skill.name.empty()) return reply_error("/skill requires a skill name.");
  std::shared_ptr<const agent_core::SkillRegistry> skills;
  std::shared_ptr<agent_core::ActiveSkillsStore> active;
  {
    std::lock_guard lock(state.agent->mutex);
    skills = state.agent->agent.skill_registry;
    active = state.agent->agent.active_skills;
  }
  // An agent with no registry gets an empty one, so the tool is still built and it decides how to
  // answer an unknown name.
  if (!skills) skills = std::make_shared<const agent_core::SkillRegistry>();
  const agent_core::SkillTool tool(std::move(skills), std::move(active));
  nlohmann::json arguments{{"name", skill.name}};
  // With no key=value words, "args" is left out entirely instead of being sent as an empty object;
  // otherwise the map is sent as a JSON object.
  if (!skill.args.empty()) arguments["args"] = skill.args;
  return run_directly(state, tool, std::move(arguments), "slash-skill", cancel);
}

SlashReply run_swarm(const CommandContext& state, const slash::Swarm& swarm,
                     const platform::CancelFlag& cancel) {
  if (swarm.prompt.empty()) return reply_error("/swarm requires a prompt.");
  // Falls back to the built-in profiles when none have been loaded for the session.
  const agent_core::AgentSwarmTool tool(state.profiles ? state.profiles
                                                       : agent_core::ProfileRegistry::builtin());
  nlohmann::json arguments{
      {"prompt", swarm.prompt}, {"profile", swarm.profile}, {"count", swarm.count}};
  return run_directly(state, tool, std::move(arguments), "slash-swarm", cancel);
}

}  // namespace quorvel::cli
