/*
 * Chooses the provider and key for the hosted Z.ai services and appends their server entries,
 * deciding where the vision server starts.
 */
#include "cli/config/hosted_servers.h"

#include "cli/config/provider_resolution.h"
#include "mcp_client/hosted_services.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvel::cli {

HostedAccess hosted_access(const Cli& options, const Environment& env) {
  HostedAccess access{resolve_provider_name(options.provider, env), options.api_key};
  // The order is the precedence: a key from the options skips the loop, and the first non-blank
  // variable ends it.
  for (const char* name : {"QUORVEL_ZAI_API_KEY", "ZAI_API_KEY", "QUORVEL_API_KEY"}) {
    if (access.key) break;
    access.key = env_nonempty(env, name);
  }
  return access;
}

void add_hosted_servers(const HostedAccess& access, const Environment& env,
                        const std::optional<std::filesystem::path>& app_folder,
                        std::vector<McpServerConfig>& servers) {
  mcp_client::add_hosted_web_servers(access.provider, access.key, servers);
  std::optional<std::string> vision_url = env.raw("Z_AI_VISION_MCP_URL");
  // A URL that is not valid UTF-8 is treated as unset.
  if (vision_url && !platform::is_valid_utf8(*vision_url)) vision_url.reset();
  std::filesystem::path folder = "/";
  const bool hosted = access.provider == "glm" || access.provider == "zai";
  // The application folder is used only for glm or zai with a key, no vision URL, and a folder
  // that create_private_dirs succeeds on; otherwise "/" stays.
  if (hosted && !vision_url && access.key && app_folder &&
      platform::create_private_dirs(*app_folder)) {
    folder = *app_folder;
  }
  mcp_client::add_hosted_vision_server(access.provider, access.key, servers, vision_url, folder);
}

}  // namespace quorvel::cli
