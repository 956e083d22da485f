/*
 * Builds the search and reader clients for the web tools when the hosted provider is "glm" or
 * "zai" and a key is found, with both built on one shared tools client. It then either installs
 * them on an agent or clears the agent's current pair.
 */
#include "cli/run/native_web_clients.h"

#include "agent_core/agent/agent.h"
#include "agent_core/tools/native_web_clients.h"
#include "cli/config/hosted_servers.h"
#include "lm_bridge/native_tools_client.h"

namespace quorvel::cli {
namespace {

constexpr std::string_view kZaiNativeBaseUrl = "https://api.z.ai/api/paas/v4";

}  // namespace

std::optional<NativeWebClients> native_web_clients(const Cli& options, const Environment& env) {
  const HostedAccess access = hosted_access(options, env);
  if ((access.provider != "glm" && access.provider != "zai") || !access.key) return std::nullopt;
  // One client serves both search and reader, so they share the base URL and key.
  auto client = std::make_shared<const lm_bridge::ZaiToolsClient>(
      options.base_url.value_or(std::string(kZaiNativeBaseUrl)), *access.key);
  return NativeWebClients{std::make_shared<agent_core::ZaiSearch>(client),
                          std::make_shared<agent_core::ZaiReader>(client)};
}

void rewire_native_web_clients(agent_core::Agent& agent, const Cli& options,
                               const Environment& env) {
  if (auto clients = native_web_clients(options, env)) {
    agent.set_web_search_client(std::move(clients->search));
    agent.set_web_reader(std::move(clients->reader));
    return;
  }
  // With no clients, both are cleared, so switching to another provider leaves none of the earlier
  // clients on the agent.
  agent.clear_web_search_client();
  agent.clear_web_reader();
}

}  // namespace quorvel::cli
