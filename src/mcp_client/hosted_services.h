#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_client/mcp_server_config.h"

namespace quorvel::mcp_client {

// The GLM family's hosted MCP services, added in memory for a run with provider "glm" or "zai".
inline constexpr std::string_view kHostedWebSearchName = "zai_web_search";
inline constexpr std::string_view kHostedWebReaderName = "zai_web_reader";
inline constexpr std::string_view kHostedVisionName = "zai_vision";
inline constexpr std::string_view kHostedWebSearchUrl =
    "https://api.z.ai/api/mcp/web_search_prime/mcp";
inline constexpr std::string_view kHostedWebReaderUrl = "https://api.z.ai/api/mcp/web_reader/mcp";
// The vision server package, pinned so that a run never starts whatever was published last.
inline constexpr std::string_view kHostedVisionPackage = "@z_ai/mcp-server@0.1.5";

// Unless the provider is exactly "glm" or "zai" and a key is given (an empty one counts), does
// nothing; else appends zai_web_search and then zai_web_reader, each only when no entry has its
// name already: streamable HTTP with the key as bearer token.
void add_hosted_web_servers(std::string_view provider, const std::optional<std::string>& key,
                            std::vector<McpServerConfig>& servers);

// For provider "glm" or "zai" and no entry named zai_vision yet: with `vision_url` (the value of
// Z_AI_VISION_MCP_URL as set, even empty) an HTTP entry with the key (if any) as its token; else,
// with a key, the pinned package through npx with the key in Z_AI_API_KEY, started in
// `working_directory` rather than in the user's repository, whose own packages and npm settings
// would otherwise take its place. Nothing otherwise.
void add_hosted_vision_server(std::string_view provider, const std::optional<std::string>& key,
                              std::vector<McpServerConfig>& servers,
                              const std::optional<std::string>& vision_url,
                              const std::filesystem::path& working_directory);

}  // namespace quorvel::mcp_client
