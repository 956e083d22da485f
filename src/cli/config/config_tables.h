#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/permissions/policy_rule.h"
#include "mcp_client/mcp_server_config.h"

namespace quorvel::cli {

// The MCP server entries are the MCP client's own records; the configuration reads them.
using mcp_client::McpOAuthConfig;
using mcp_client::McpServerConfig;
using mcp_client::saturating_config_millis;

// The `permissions` table: the user's rules in file order.
struct PermissionsConfig {
  std::vector<agent_core::permissions::PolicyRule> rules;
};

}  // namespace quorvel::cli
