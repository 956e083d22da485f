#include "agent_core/agent/agent_session.h"

#include <utility>

#include "agent_core/planning/session_sidecars.h"

namespace quorvel::agent_core::session_sidecars {

Agent open(Agent agent, const std::filesystem::path& records_path) {
  SessionStores stores{agent.tool_context.todos, agent.tool_context.goals, agent.active_skills};
  open(stores, records_path);
  agent.tool_context.todos = std::move(stores.todos);
  agent.tool_context.goals = std::move(stores.goals);
  agent.active_skills = std::move(stores.skills);
  agent.conversation.set_records_path(records_path);
  return agent;
}

}  // namespace quorvel::agent_core::session_sidecars
