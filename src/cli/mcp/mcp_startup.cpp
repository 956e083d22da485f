#include "cli/mcp/mcp_startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cli/base/mascot_glyph.h"
#include "platform/cancel_flag.h"
#include "platform/log.h"

namespace quorvel::cli {

void McpRuntime::stop() {
  if (manager_) manager_->shutdown_and_wait();
  if (consumer_) consumer_->stop();
}

std::vector<McpServerConfig> startable_servers(std::vector<McpServerConfig> servers,
                                               const McpStartSettings& settings) {
  std::ostream& warnings = settings.warnings != nullptr ? *settings.warnings : std::cerr;
  servers = servers_with_valid_names(std::move(servers), warnings);
  const bool any_from_project = std::any_of(servers.begin(), servers.end(), [](const auto& entry) {
    return entry.from_project && !entry.disabled;
  });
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
  manager->start();
  return std::make_unique<McpRuntime>(std::move(manager), std::move(consumer));
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto millis = duration.count();
  std::string text = fmt::format("{}", millis / 1000);
  if (millis % 1000 != 0) {
    std::string fraction = fmt::format("{:03}", millis % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

namespace {

// Whether a server has nothing more to bring at start-up: it is not connecting, and the front end
// has dealt with what it announced (its tools, or the authenticate tool through which it takes a
// token), whether they were registered or refused because their names were taken.
bool server_settled(const mcp_client::ServerHandle& server) {
  using Kind = mcp_client::ServerStatus::Kind;
  switch (server.status().kind) {
    case Kind::Pending:
      return false;
    case Kind::Connected:
      return server.tool_list().empty() || server.announcement_handled();
    case Kind::NeedsAuth: {
      // One that signs in by browser has nothing to offer meanwhile.
      const auto& config = server.config();
      return (config.oauth && config.url) || server.announcement_handled();
    }
    case Kind::Failed:
    case Kind::Disabled:
      return true;
  }
  return true;
}

// The names of the servers that have not settled yet, in entry order.
std::vector<std::string> unsettled_servers(const mcp_client::McpManager& manager) {
  std::vector<std::string> names;
  for (const auto& server : manager.servers()) {
    if (!server_settled(*server)) names.push_back(server->name());
  }
  return names;
}

}  // namespace

std::string waiting_notice(const std::vector<std::string>& servers,
                           std::chrono::milliseconds left) {
  std::string names;
  for (const auto& name : servers) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return fmt::format("waiting for MCP servers: {} (up to {} s)\n", names,
                     std::max<std::int64_t>(seconds, 1));
}

void wait_for_mcp_tools(const mcp_client::McpManager& manager,
                        const std::vector<McpServerConfig>& servers, platform::CancelFlag* cancel,
                        std::ostream& notices) {
  std::optional<std::chrono::milliseconds> longest;
  for (const auto& server : servers) {
    if (server.disabled) continue;
    longest = std::max(longest.value_or(std::chrono::milliseconds(0)), server.startup_timeout());
  }
  if (!longest) return;
  const auto budget = *longest + std::chrono::seconds(5);
  const platform::Deadline deadline = platform::deadline_after(budget);
  // A wait that lasts is said once, so a server that never answers does not hold the run in
  // silence.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> notice_at = Clock::now() + kWaitNoticeAfter;
  auto progress = manager.progress();
  std::size_t link = 0;
  if (cancel != nullptr) link = cancel->on_set([progress] { progress->notify(); });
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
    const auto waiting_for = unsettled_servers(manager);
    if (waiting_for.empty()) return;
    if (cancel != nullptr && cancel->is_set()) return;
    if (platform::deadline_passed(deadline)) {
      platform::log_warn("quorvel",
                         "{} MCP servers did not finish registering tools within {}; continuing "
                         "without them",
                         mascot_glyph(GlyphRole::Error), seconds_text(budget));
      return;
    }
    const auto now = Clock::now();
    if (notice_at && now >= *notice_at) {
      notice_at.reset();
      const auto left = deadline ? *deadline - now : Clock::duration(budget);
      notices << waiting_notice(waiting_for, std::chrono::ceil<std::chrono::milliseconds>(left))
              << std::flush;
    }
    platform::Deadline wake = deadline;
    if (notice_at && (!wake || *notice_at < *wake)) wake = notice_at;
    progress->wait_past(seen, wake);
  }
}

}  // namespace quorvel::cli
