/*
 * Five event structs, each holding the name of its server, are joined into the McpEvent variant.
 * event_server takes any such event and returns a const string reference.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_core/tools/tool_handler.h"
#include "mcp_client/server_status.h"

namespace quorvel::mcp_client {

// What a server's supervisor tells the front end. Every event names its server.
struct StatusChanged {
  std::string server;
  ServerStatus status;
  std::optional<std::string> message;
};
struct ToolsAdded {
  std::string server;
  std::vector<agent_core::ToolHandle> tools;
};
struct ToolsRemoved {
  std::string server;
  // Removed tools are named only, while ToolsAdded carries full handles.
  std::vector<std::string> names;
};
struct AuthToolRegistered {
  std::string server;
  agent_core::ToolHandle tool;
};
struct AuthorizationUrl {
  std::string server;
  std::string url;
};

using McpEvent =
    std::variant<StatusChanged, ToolsAdded, ToolsRemoved, AuthToolRegistered, AuthorizationUrl>;

[[nodiscard]] const std::string& event_server(const McpEvent& event);

}  // namespace quorvel::mcp_client
