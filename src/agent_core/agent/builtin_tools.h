#pragma once

#include "agent_core/tools/tool_registry.h"

namespace quorvel::agent_core {

// Registers the built-in tools that every agent starts with, in their fixed order. The caller
// holds the registry's lock.
void register_builtin_tools(ToolRegistry& registry);

}  // namespace quorvel::agent_core
