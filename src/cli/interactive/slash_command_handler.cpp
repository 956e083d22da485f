/*
 * Carries out each parsed command by visiting the variant with an Overloaded set of lambdas, one
 * per alternative. Local helpers cover permission modes, goals, added directories and reload;
 * listings, tool runs and provider switching are called from their own units. Every read or write
 * of the agent goes through with_agent, which holds the agent's mutex only for its one lambda. A
 * helper such as reload therefore takes and drops the lock several times rather than holding it
 * while it reads files. Failures come back as replies with the error flag set.
 */
#include "cli/interactive/slash_command_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <variant>

#include "agent_core/planning/goal_store.h"
#include "agent_core/profiles/profile_registry.h"
#include "cli/run/agent_assembly.h"
#include "cli/interactive/model_switch.h"
#include "cli/base/program_folders.h"
#include "cli/run/project_context.h"
#include "cli/interactive/slash_listings.h"
#include "cli/interactive/slash_tool_runs.h"
#include "platform/files.h"
#include "platform/unicode_text.h"

namespace quorvel::cli {
namespace {

using agent_core::PermissionMode;
using conversation::GoalStatus;

// Merges the lambdas into one visitor. A command added to the variant without a matching lambda
// leaves std::visit with no callable overload, so the build fails.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas it is given.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Runs `change` on the agent under its lock.
template <typename Change>
auto with_agent(CommandContext& state, Change change) {
  // The result of `change` is returned as it is; the lock is released only after that result has
  // been produced.
  std::lock_guard lock(state.agent->mutex);
  return change(state.agent->agent);
}

SlashReply set_permission_mode(CommandContext& state, PermissionMode mode, std::string text) {
  with_agent(state, [&](agent_core::Agent& agent) {
    agent.set_permission_mode(mode);
    // A session that began asking nobody has the console put in place once a mode asks, so
    // its calls reach the user instead of being refused in the user's name.
    if (mode == PermissionMode::BypassPermissions) return;
    // The stashed approval handler and interaction are installed only if present, and then the
    // stash is reset. A later "/yolo" followed by "/auto" therefore finds it empty and keeps the
    // handlers already installed, because switching to bypass never removes them.
    auto& aside = state.asking_aside;
    if (aside.approvals) agent.permission_policy->set_approval_handler(std::move(aside.approvals));
    if (aside.interaction) agent.tool_context.user_interaction = std::move(aside.interaction);
    aside = {};
  });
  return reply_ok(std::move(text));
}

// On success the store's returned text is shown as the goal's name in the reply; on failure its
// error text is passed through.
SlashReply goal_status_reply(const tl::expected<std::string, std::string>& outcome,
                             GoalStatus status) {
  if (!outcome) return reply_error(outcome.error());
  return reply_ok(
      fmt::format("Goal {} updated to {}.", *outcome, conversation::goal_status_name(status)));
}

SlashReply create_goal(CommandContext& state, std::string objective) {
  // Reached from "/goal create" with no words after it.
  if (objective.empty()) return reply_error("/goal create requires an objective.");
  auto created = with_agent(state, [&objective](agent_core::Agent& agent) {
    // The store is called inside the agent's lock, which keeps the documented order: the agent's
    // lock first, then the goal store.
    return agent.tool_context.goals->create(std::move(objective), std::nullopt, true);
  });
  if (!created) return reply_error(std::move(created.error()));
  return reply_ok(fmt::format(
      "Created goal {}. The agent will pursue it across turns until it is paused, completed, or "
      "blocked.",
      *created));
}

// Pause and cancel both come here, differing only in the status they pass.
SlashReply set_goal_status(CommandContext& state, GoalStatus status) {
  auto changed = with_agent(state, [status](agent_core::Agent& agent) {
    return agent.tool_context.goals->set_status(status);
  });
  return goal_status_reply(changed, status);
}

SlashReply resume_goal(CommandContext& state) {
  auto resumed = with_agent(state, [](agent_core::Agent& agent) {
    // The store chooses which paused goal to resume; the reply always reports Active for it.
    return agent.tool_context.goals->resume_last_paused();
  });
  return goal_status_reply(resumed, GoalStatus::Active);
}

// The tilde is expanded once, and that one path goes into both lists. Duplicates are found by path
// equality, not by resolving links or trailing separators, so "x" and "x/" both get added.
SlashReply add_directory(CommandContext& state, const std::string& typed) {
  const std::filesystem::path path = expand_tilde(typed);
  with_agent(state, [&path](agent_core::Agent& agent) {
    auto& allowed = agent.tool_context.allowed_dirs;
    if (std::find(allowed.begin(), allowed.end(), path) == allowed.end()) allowed.push_back(path);
  });
  // A context directory as well: the next "/reload" reads it into the project context.
  auto& dirs = state.options.additional_dirs;
  // The options are part of the command state, not the agent, so this update happens outside the
  // agent's lock.
  if (std::find(dirs.begin(), dirs.end(), path) == dirs.end()) dirs.push_back(path);
  return reply_ok("Added context/allowed directory: " + platform::display_path(path));
}

// Profiles are read first, and a read failure returns before anything changes. After that, the
// profiles are replaced even if no project context is found.
SlashReply reload(CommandContext& state) {
  auto profiles = read_profiles(state.options.cwd, {}, std::cerr);
  if (!profiles) return reply_error(fmt::format("failed to reload profiles: {}", profiles.error()));
  state.profiles = *profiles;
  with_agent(state, [&profiles](agent_core::Agent& agent) { agent.set_profiles(*profiles); });

  const Cli& options = state.options;
  const auto context =
      project_context::build({options.cwd, options.project_context_files, options.additional_dirs,
                              options.project_context_budget_tokens});
  // With no context found, the system prompt is left as it was, so a context built earlier stays
  // in the prompt.
  if (!context) return reply_ok("Reloaded profiles; no project context found.");
  std::optional<agent_core::Profile> profile;
  if (options.profile) profile = (*profiles)->get(*options.profile);
  // The prompt is built outside the lock from the plan flag, the selected profile from the new
  // registry, the configured MCP servers and the context; only the swap below holds the lock.
  std::string prompt =
      compose_system_prompt(base_system_prompt(options.plan, profile),
                            find_configured_brontavix(state.config.mcp_servers), context);
  with_agent(state, [&prompt](agent_core::Agent& agent) {
    agent.conversation.set_system_prompt(std::move(prompt));
  });
  return reply_ok("Reloaded profiles and project context.");
}

}  // namespace

// The command is taken by value so the lambdas that accept non-const references can move their
// strings out of it.
SlashReply handle_slash_command(SlashCommand command, CommandContext& state,
                                const platform::CancelFlag& cancel) {
  using namespace slash;
  return std::visit(
      Overloaded{
          [&](const Yolo&) {
            return set_permission_mode(state, PermissionMode::BypassPermissions,
                                       "Permission mode set to bypass.");
          },
          [&](const Auto&) {
            return set_permission_mode(state, PermissionMode::AcceptEdits,
                                       "Permission mode set to accept edits.");
          },
          [&](const Permission& c) {
            // The mode's debug name is lowered for the reply.
            return set_permission_mode(
                state, c.mode,
                fmt::format("Permission mode set to {}.",
                            platform::to_lower(agent_core::permission_mode_debug_name(c.mode))));
          },
          [&](const Model& c) { return switch_provider(state, std::nullopt, c.id); },
          [&](const Provider& c) { return switch_provider(state, c.name, std::nullopt); },
          [&](const Sessions& c) { return list_sessions(state, c.id); },
          [&](const Tasks&) { return list_tasks(state); },
          [&](const Mcp&) { return list_mcp_servers(state); },
          [&](GoalCreate& c) { return create_goal(state, std::move(c.objective)); },
          [&](const GoalPause&) { return set_goal_status(state, GoalStatus::Paused); },
          [&](const GoalResume&) { return resume_goal(state); },
          // The goal statuses have no cancelled one: a cancelled goal is blocked.
          [&](const GoalCancel&) { return set_goal_status(state, GoalStatus::Blocked); },
          [&](const Swarm& c) { return run_swarm(state, c, cancel); },
          [&](const AddDir& c) { return add_directory(state, c.path); },
          [&](const Reload&) { return reload(state); },
          [&](Title& c) { return set_session_title(state, std::move(c.title)); },
          [&](const Web& c) { return run_web_search(state, c.query, cancel); },
          [&](const New&) {
            // Same call as "/clear"; the two commands differ only in their reply text.
            with_agent(state, [](agent_core::Agent& agent) { agent.clear_history(); });
            return reply_ok("Started a fresh conversation in the current session.");
          },
          [&](const Compact&) {
            with_agent(state, [](agent_core::Agent& agent) { agent.trim_context(); });
            return reply_ok("Context compacted.");
          },
          [&](const Clear&) {
            with_agent(state, [](agent_core::Agent& agent) { agent.clear_history(); });
            return reply_ok("Context cleared.");
          },
          [&](const Undo&) {
            const std::size_t removed =
                with_agent(state, [](agent_core::Agent& agent) { return agent.undo_last_turn(); });
            // A zero count means there was no turn to remove.
            if (removed == 0) return reply_ok("Nothing to undo.");
            return reply_ok(fmt::format("Undid last turn (removed {} messages).", removed));
          },
          [&](const Tools&) { return list_tools(state); },
          [&](const Plan&) {
            // The toggle returns the new state, and the reply is built from it.
            const bool on = with_agent(
                state, [](agent_core::Agent& agent) { return agent.toggle_plan_mode(); });
            return reply_ok(fmt::format("Plan mode {}.", on ? "enabled" : "disabled"));
          },
          [&](const Skill& c) { return run_skill(state, c, cancel); },
          [&](const Exit&) { return reply_ok("Goodbye!"); },
          [&](const Help&) { return reply_ok(slash_help_text()); },
          [&](const Unknown& c) {
            // The "/" is added back even when the word came from a line without one, and an empty
            // word shows as just "/".
            return reply_error(fmt::format("Unknown command: /{}. Type /help for a list.", c.word));
          },
          [&](Invalid& c) { return reply_error(std::move(c.message)); },
      },
      command);
}

}  // namespace quorvel::cli
