/*
 * Sets up the MCP servers of a run and waits at start-up for their tools. Configured servers are
 * filtered by name and consent first. start_mcp_servers then builds the manager, attaches the
 * event consumer to its channel before starting any server, and bundles both in an McpRuntime
 * whose stop ends the servers before the consumer. wait_for_mcp_tools sleeps on the manager's
 * progress signal and checks after each wake whether every server has settled, until then, the
 * deadline or a cancel.
 */
#include "cli/mcp_startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cli/mascot_glyph.h"
#include "mcp_client/tool_naming.h"
#include "platform/cancel_flag.h"
#include "platform/log.h"

namespace quorvel::cli {

void McpRuntime::stop() {
  // The servers end first so that events they send while shutting down are still handled; stopping
  // the consumer first would drop them.
  if (manager_) manager_->shutdown_and_wait();
  if (consumer_) consumer_->stop();
}

std::vector<McpServerConfig> startable_servers(std::vector<McpServerConfig> servers,
                                               const McpStartSettings& settings) {
  // Warnings go to standard error when the settings name no stream.
  std::ostream& warnings = settings.warnings != nullptr ? *settings.warnings : std::cerr;
  // Names are checked before consent, so the user is never asked about a server that would be
  // skipped anyway.
  servers = servers_with_valid_names(std::move(servers), warnings);
  const bool any_from_project = std::any_of(servers.begin(), servers.end(), [](const auto& entry) {
    return entry.from_project && !entry.disabled;
  });
  // Without an enabled project server the consent file is not read at all.
  if (!any_from_project) return servers;
  McpConsentStore store(settings.app_folder);
  return servers_with_consent(std::move(servers), settings.project, store, settings.prompt,
                              warnings);
}

std::unique_ptr<McpRuntime> start_mcp_servers(std::vector<McpServerConfig> servers,
                                              std::shared_ptr<SharedAgent> agent,
                                              mcp_client::McpManagerOptions options,
                                              std::FILE* notices) {
  auto manager = std::make_shared<mcp_client::McpManager>(std::move(servers), std::move(options));
  // The consumer runs before any server does, so no event can be missed.
  auto events = manager->take_events();
  auto consumer = std::make_unique<McpEventConsumer>(std::move(*events), std::move(agent),
                                                     manager->progress(), notices);
  // Server threads start only now, after the consumer is already receiving.
  manager->start();
  return std::make_unique<McpRuntime>(std::move(manager), std::move(consumer));
}

// For example 35250 ms gives 35, then "250" trimmed to "25", so "35.25s"; 35000 ms gives "35s" and
// 5 ms gives "0.005s".
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto millis = duration.count();
  std::string text = fmt::format("{}", millis / 1000);
  if (millis % 1000 != 0) {
    // {:03} keeps the leading zeros of the fraction, so 5 ms reads .005 rather than .5.
    std::string fraction = fmt::format("{:03}", millis % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

namespace {

// Whether every server has settled: none Pending, each connected server that listed tools has
// some of them registered, and each server waiting for a token has its authenticate tool
// registered.
bool servers_settled(const mcp_client::McpManager& manager,
                     const agent_core::SharedToolRegistry& registry) {
  // One snapshot of the statuses serves both passes, so both judge the same state.
  const auto statuses = manager.statuses();
  for (const auto& [name, status] : statuses) {
    if (status.kind == mcp_client::ServerStatus::Kind::Pending) return false;
  }
  // Tool names are copied out under the registry's lock once, rather than once per server.
  std::vector<std::string> registered;
  registry->with([&](agent_core::ToolRegistry& tools) {
    for (const auto& tool : tools.tools()) registered.push_back(tool->name());
  });
  for (const auto& [name, status] : statuses) {
    auto server = manager.server(name);
    // A status whose name has no server handle is not waited for.
    if (!server) continue;
    if (status.kind == mcp_client::ServerStatus::Kind::NeedsAuth) {
      // A server that takes its token through the authenticate tool has settled once that tool
      // is there for the model; one that signs in by browser has nothing to offer meanwhile.
      const auto& config = server->config();
      if (config.oauth && config.url) continue;
    } else if (status.kind != mcp_client::ServerStatus::Kind::Connected ||
               server->tool_list().empty()) {
      continue;
    }
    // A server's registered tools are found by the qualified prefix of its name; one such tool is
    // enough.
    const std::string prefix = mcp_client::qualified_prefix(name);
    const bool seen =
        std::any_of(registered.begin(), registered.end(),
                    [&](const std::string& tool) { return tool.starts_with(prefix); });
    if (!seen) return false;
  }
  return true;
}

}  // namespace

void wait_for_mcp_tools(const mcp_client::McpManager& manager,
                        const agent_core::SharedToolRegistry& registry,
                        const std::vector<McpServerConfig>& servers, platform::CancelFlag* cancel) {
  std::optional<std::chrono::milliseconds> longest;
  // Only enabled servers count. For example, start-up time-outs of 10 s and 30 s give a budget of
  // 30 s plus 5 s, 35 s.
  for (const auto& server : servers) {
    if (server.disabled) continue;
    longest = std::max(longest.value_or(std::chrono::milliseconds(0)), server.startup_timeout());
  }
  // With no enabled server there is nothing to wait for.
  if (!longest) return;
  const auto budget = *longest + std::chrono::seconds(5);
  const platform::Deadline deadline = platform::deadline_after(budget);
  auto progress = manager.progress();
  std::size_t link = 0;
  // Setting the cancel flag notifies the progress signal, so a cancel wakes the wait at once
  // rather than at the deadline.
  if (cancel != nullptr) link = cancel->on_set([progress] { progress->notify(); });
  // Removes the callback on every return path, so the flag stops notifying this wait's signal once
  // the wait is over.
  struct Unlink {
    platform::CancelFlag* cancel;
    std::size_t link;
    ~Unlink() {
      if (cancel != nullptr) cancel->remove_callback(link);
    }
  } unlink{cancel, link};
  for (;;) {
    // Read before looking, so a change while looking wakes the wait below at once.
    const auto seen = progress->generation();
    if (servers_settled(manager, registry)) return;
    // This is checked after the settle test, so a run whose servers have already settled returns
    // through the normal path.
    if (cancel != nullptr && cancel->is_set()) return;
    if (platform::deadline_passed(deadline)) {
      platform::log_warn("quorvel",
                         "{} MCP servers did not finish registering tools within {}; continuing "
                         "without them",
                         mascot_glyph(GlyphRole::Error), seconds_text(budget));
      return;
    }
    // Sleeps until the generation moves past `seen` or the deadline passes; either way the loop
    // checks again.
    progress->wait_past(seen, deadline);
  }
}

}  // namespace quorvel::cli
