#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "cli/run/command_context.h"
#include "cli/config/mcp_consent.h"
#include "cli/mcp/mcp_event_consumer.h"
#include "mcp_client/mcp_manager.h"

namespace quorvel::cli {

// The MCP servers of the run with the thread that registers their tools. Destroying it stops
// every server and waits for their process groups to end.
class McpRuntime {
 public:
  McpRuntime(std::shared_ptr<mcp_client::McpManager> manager,
             std::unique_ptr<McpEventConsumer> consumer)
      : manager_(std::move(manager)), consumer_(std::move(consumer)) {}
  McpRuntime(const McpRuntime&) = delete;
  McpRuntime& operator=(const McpRuntime&) = delete;
  ~McpRuntime() { stop(); }

  [[nodiscard]] const std::shared_ptr<mcp_client::McpManager>& manager() const { return manager_; }

  // Stops the servers (each session ended, each local server's process group ended and reaped),
  // then the consumer, which handles what the servers reported on their way out. Idempotent.
  // Must not be called while this thread holds the agent's lock.
  void stop();

 private:
  std::shared_ptr<mcp_client::McpManager> manager_;
  std::unique_ptr<McpEventConsumer> consumer_;
};

// Where the manager's servers come from and how the user is asked about a project's servers.
struct McpStartSettings {
  // The folder whose .quorvel.toml the project's servers came from.
  std::filesystem::path project;
  std::optional<std::filesystem::path> app_folder;
  // Asks about a project's server; null in a headless run, which never asks.
  const ConsentPrompt* prompt = nullptr;
  std::ostream* warnings = nullptr;
  mcp_client::McpManagerOptions manager;
};

// The configured servers that may start: valid names only, and a project's servers only with the
// user's consent.
[[nodiscard]] std::vector<McpServerConfig> startable_servers(std::vector<McpServerConfig> servers,
                                                             const McpStartSettings& settings);

// Builds the manager, starts the event consumer and then one supervisor per server. Messages
// for the user (a sign-in address) go to `notices`.
[[nodiscard]] std::unique_ptr<McpRuntime> start_mcp_servers(std::vector<McpServerConfig> servers,
                                                            std::shared_ptr<SharedAgent> agent,
                                                            mcp_client::McpManagerOptions options,
                                                            std::FILE* notices = stdout);

inline constexpr std::chrono::seconds kWaitNoticeAfter{1};

// The wait for MCP tools at start-up: until no enabled server is Pending and the front end has
// dealt with the tools of every connected server and the authenticate tool of every server that
// waits for a token by hand (registered, or refused because another tool holds the name), or
// until the largest start-up time-out of an enabled server plus 5 s has passed (then a warning
// is logged). A wait still going after kWaitNoticeAfter says once on `notices` which servers it
// waits for. Woken by every status change and every handled event rather than by polling, and
// without the agent's lock. Setting `cancel` ends the wait at once.
void wait_for_mcp_tools(const mcp_client::McpManager& manager,
                        const std::vector<McpServerConfig>& servers,
                        platform::CancelFlag* cancel = nullptr, std::ostream& notices = std::cerr);

// "waiting for MCP servers: {names, comma-separated} (up to {N} s)" and a line feed, N being
// `left` in whole seconds, rounded up.
[[nodiscard]] std::string waiting_notice(const std::vector<std::string>& servers,
                                         std::chrono::milliseconds left);

// A duration as the wait's warning writes it: seconds with their significant fraction digits,
// then "s" ("35s", "35.25s").
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace quorvel::cli
