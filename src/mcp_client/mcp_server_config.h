#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp_client {

// A configured number of milliseconds as a duration. Users may write any 64-bit number; the
// result stops at ten years, far below the point where `now() + limit` could overflow.
[[nodiscard]] std::chrono::milliseconds saturating_config_millis(std::uint64_t millis);

// OAuth client settings of one MCP server, used when the server asks for authorisation.
struct McpOAuthConfig {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string auth_url;
  std::string token_url;
  std::string scopes;
  std::uint16_t redirect_port = 8765;

  friend bool operator==(const McpOAuthConfig&, const McpOAuthConfig&) = default;
};

// One entry of `mcp_servers`. The default value is the entry the system builds itself:
// an empty name and the defaults of every other field.
struct McpServerConfig {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::uint64_t startup_timeout_ms = 30000;
  std::uint64_t tool_timeout_ms = 60000;
  bool disabled = false;
  std::optional<McpOAuthConfig> oauth;
  // Read from the project's own .quorvel.toml, which came with the repository: such an entry
  // starts only with the user's consent.
  bool from_project = false;
  // Where a local server starts; none starts it in the program's own working directory. Set
  // only by the program for the servers it adds itself, never from a configuration file.
  std::optional<std::filesystem::path> working_directory;

  [[nodiscard]] std::chrono::milliseconds startup_timeout() const {
    return saturating_config_millis(startup_timeout_ms);
  }
  [[nodiscard]] std::chrono::milliseconds tool_timeout() const {
    return saturating_config_millis(tool_timeout_ms);
  }

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

}  // namespace quorvel::mcp_client
