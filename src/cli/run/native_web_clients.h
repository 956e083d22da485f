#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/command_line/cli_options.h"
#include "cli/base/environment.h"

namespace quorvel::agent_core {
class Agent;
class WebSearchClient;
class WebReaderClient;
}  // namespace quorvel::agent_core

namespace quorvel::cli {

// The GLM family's own search and reader services for the web tools.
struct NativeWebClients {
  std::shared_ptr<agent_core::WebSearchClient> search;
  std::shared_ptr<agent_core::WebReaderClient> reader;
};

// The clients for these options, at the options' base URL or the service's own; none unless
// the provider is "glm" or "zai" and a key is found.
[[nodiscard]] std::optional<NativeWebClients> native_web_clients(
    const Cli& options, const Environment& env = process_environment());

// Gives the agent the clients of these options, or takes away those it has (and with the reader
// its web_reader tool) when there are none.
void rewire_native_web_clients(agent_core::Agent& agent, const Cli& options,
                               const Environment& env = process_environment());

}  // namespace quorvel::cli
