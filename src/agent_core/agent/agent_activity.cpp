/*
 * Answers the front end's questions about unattended work and about which tools to list, using the
 * goal, cron and background stores reached through the tool context. Each check accepts a missing
 * store handle and counts it as nothing pending. has_pending_activity counts notices already
 * queued, this process's own jobs still to come and an active goal. awaits_activity counts only
 * what can still produce a notice without a run.
 */
#include <utility>

#include "agent_core/agent/agent.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/planning/cron_store.h"
#include "agent_core/planning/goal_store.h"

namespace quorvel::agent_core {

namespace {

constexpr std::string_view kContinuationPrefix = "Continue pursuing the active goal: ";

// Offered and listed only while a goal is active.
bool is_goal_update_tool(std::string_view name) {
  // These two names are filtered by name alone, so a registered tool of another kind under either
  // name is hidden too.
  return name == "update_goal" || name == "set_goal_budget";
}

}  // namespace

std::vector<std::string> Agent::tool_names() const {
  const bool active = has_active_goal();
  // The goal is checked before the registry lock is taken, and the lambda sees only the captured
  // flag, so the goal store is never read while the registry is locked.
  return tool_registry->with([active](ToolRegistry& registry) {
    std::vector<std::string> names;
    names.reserve(registry.size());
    for (const auto& tool : registry.tools()) {
      // Other names keep registry order. For example, with no goal, [read, update_goal, edit]
      // becomes [read, edit].
      if (active || !is_goal_update_tool(tool->name())) names.push_back(tool->name());
    }
    return names;
  });
}

bool Agent::has_active_goal() const {
  return tool_context.goals && tool_context.goals->active().has_value();
}

std::optional<std::string> Agent::goal_continuation_prompt() const {
  if (!tool_context.goals) return std::nullopt;
  // The store is asked once, and that answer supplies the objective, so the prompt uses the goal
  // whose presence was just checked.
  auto goal = tool_context.goals->active();
  if (!goal) return std::nullopt;
  return std::string(kContinuationPrefix) + goal->objective;
}

std::size_t Agent::pending_activity_count() const {
  std::size_t count = 0;
  // Queued notices from both stores are summed. A store whose handle is unset adds zero.
  if (tool_context.cron) count += tool_context.cron->pending_count();
  if (tool_context.background) count += tool_context.background->pending_count();
  return count;
}

bool Agent::has_pending_activity() const {
  if (has_active_goal()) return true;
  // The cron file holds the jobs of every project of the user: only the jobs made here are work
  // this process still has to come.
  if (tool_context.cron &&
      (tool_context.cron->pending_count() > 0 || tool_context.cron->awaits_own_jobs())) {
    return true;
  }
  return tool_context.background && tool_context.background->pending_count() > 0;
}

bool Agent::awaits_activity() const {
  // A background task counts while it is unfinished, even before its notice is queued, whereas
  // has_pending_activity counts only queued notices.
  if (tool_context.background && tool_context.background->unfinished_count() > 0) return true;
  return tool_context.cron && tool_context.cron->awaits_own_jobs();
}

}  // namespace quorvel::agent_core
