/*
 * Appends hosted MCP server entries to a run's server list, but only for provider "glm" or "zai".
 * An entry the list already holds under the same name is left alone and not duplicated. Both web
 * entries come from one builder with fixed time limits. The vision entry is either an HTTP
 * endpoint or a package launched through npx, depending on whether a URL was given.
 */
#include "mcp_client/hosted_services.h"

#include <algorithm>

namespace quorvel::mcp_client {
namespace {

bool hosted_provider(std::string_view provider) {
  return provider == "glm" || provider == "zai";
}

bool listed(const std::vector<McpServerConfig>& servers, std::string_view name) {
  return std::any_of(servers.begin(), servers.end(),
                     [&](const McpServerConfig& server) { return server.name == name; });
}

// Each web entry gets a 30 s start-up limit and a 60 s limit per tool call; the key becomes its
// token.
McpServerConfig web_entry(std::string_view name, std::string_view url, const std::string& key) {
  McpServerConfig entry;
  entry.name = std::string(name);
  entry.url = std::string(url);
  entry.token = key;
  entry.startup_timeout_ms = 30000;
  entry.tool_timeout_ms = 60000;
  return entry;
}

}  // namespace

void add_hosted_web_servers(std::string_view provider, const std::optional<std::string>& key,
                            std::vector<McpServerConfig>& servers) {
  if (!hosted_provider(provider) || !key) return;
  if (!listed(servers, kHostedWebSearchName)) {
    servers.push_back(web_entry(kHostedWebSearchName, kHostedWebSearchUrl, *key));
  }
  if (!listed(servers, kHostedWebReaderName)) {
    servers.push_back(web_entry(kHostedWebReaderName, kHostedWebReaderUrl, *key));
  }
}

void add_hosted_vision_server(std::string_view provider, const std::optional<std::string>& key,
                              std::vector<McpServerConfig>& servers,
                              const std::optional<std::string>& vision_url,
                              const std::filesystem::path& working_directory) {
  if (!hosted_provider(provider) || listed(servers, kHostedVisionName)) return;
  // When no URL is given, the package branch below dereferences `key`, so returning here keeps it
  // from reading an empty optional.
  if (!vision_url && !key) return;
  McpServerConfig entry;
  entry.name = std::string(kHostedVisionName);
  if (vision_url) {
    entry.url = *vision_url;
    // The token is copied as an optional, so a URL without a key gives an entry with no token.
    entry.token = key;
  } else {
    entry.command = "npx";
    entry.args = {"-y", std::string(kHostedVisionPackage)};
    entry.env = {{"Z_AI_API_KEY", *key}};
    entry.working_directory = working_directory;
    // npx with -y may first fetch the package, so both limits are two minutes instead of the web
    // entries' values.
    entry.startup_timeout_ms = 120000;
    entry.tool_timeout_ms = 120000;
  }
  servers.push_back(std::move(entry));
}

}  // namespace quorvel::mcp_client
