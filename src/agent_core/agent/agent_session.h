#pragma once

#include <filesystem>

#include "agent_core/agent/agent.h"

namespace quorvel::agent_core::session_sidecars {

// Attaches the agent to a session's records file: its todo, goal and active-skills stores are
// loaded from, and bound to, the side files beside it, and its conversation appends there.
// Nothing is reported; an unusable side file leaves an empty store bound to it.
[[nodiscard]] Agent open(Agent agent, const std::filesystem::path& records_path);

}  // namespace quorvel::agent_core::session_sidecars
