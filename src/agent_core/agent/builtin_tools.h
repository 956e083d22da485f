#pragma once

#include <memory>

#include "agent_core/tools/tool_registry.h"

namespace quorvel::agent_core {

class ProfileRegistry;

// Registers the built-in tools that every agent starts with, in their fixed order. The caller
// holds the registry's lock. The agent and agent_swarm tools share `profiles`.
void register_builtin_tools(ToolRegistry& registry,
                            const std::shared_ptr<const ProfileRegistry>& profiles);

}  // namespace quorvel::agent_core
