#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line/cli_options.h"
#include "cli/config/config_tables.h"
#include "cli/base/environment.h"

namespace quorvel::cli {

// The provider name and key the hosted Z.ai services are set up with: the provider as the
// options give it, else QUORVEL_PROVIDER, else "kimi"; the key from the options, else the first
// of QUORVEL_ZAI_API_KEY, ZAI_API_KEY and QUORVEL_API_KEY that is not blank.
struct HostedAccess {
  std::string provider;
  std::optional<std::string> key;
};

[[nodiscard]] HostedAccess hosted_access(const Cli& options,
                                         const Environment& env = process_environment());

// Appends the hosted web-search, web-reader and vision entries for a GLM run to `servers`, in
// memory only. The vision server's address comes from Z_AI_VISION_MCP_URL when that is set (even
// empty); else its package starts in the application folder (made 0700 when missing), away from
// the user's repository, or in "/" when there is none.
void add_hosted_servers(const HostedAccess& access, const Environment& env,
                        const std::optional<std::filesystem::path>& app_folder,
                        std::vector<McpServerConfig>& servers);

}  // namespace quorvel::cli
