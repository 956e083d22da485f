/*
 * Runs the doctor checks, prints one line per check with a glyph and a console-escaped message,
 * then a summary line, and returns exit status 1 when any check is an error. The MCP check starts
 * the configured servers through a ServerStarter, a factory that tests can replace. It then polls
 * their statuses every 100 ms until none is pending or a deadline from mcp_wait_time passes. The
 * running servers are destroyed before their summary line is built. ManagedServers adapts
 * McpManager to RunningServers: it starts the manager on construction and shuts it down and waits
 * on destruction.
 */
#include "cli/health_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cli/mascot_glyph.h"
#include "platform/console_escape.h"
#include "platform/files.h"

namespace quorvel::cli::doctor {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPollInterval = 100ms;

// Error breaks out to the return after the switch, and so does a value outside the enumerators.
GlyphRole role_of(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok:
      return GlyphRole::Success;
    case CheckStatus::Warning:
      return GlyphRole::Notice;
    case CheckStatus::Error:
      break;
  }
  return GlyphRole::Error;
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// The servers under an MCP manager for as long as the check looks at them.
class ManagedServers final : public RunningServers {
 public:
  // The manager is started in the constructor, so statuses can be polled right after construction.
  ManagedServers(const std::vector<McpServerConfig>& servers, mcp_client::McpManagerOptions options)
      : manager_(servers, std::move(options)) {
    manager_.start();
  }
  // No agent takes their tools, and the process is about to end: nothing of a server may be left
  // behind, so the check waits until every supervisor has ended its server.
  ~ManagedServers() override { manager_.shutdown_and_wait(); }

  ServerStatuses statuses() const override { return manager_.statuses(); }

 private:
  mcp_client::McpManager manager_;
};

}  // namespace

ServerStarter mcp_manager_starter(mcp_client::McpManagerOptions options) {
  // The lambda is not mutable, so its captured options are const. Each call therefore copies them
  // into a new ManagedServers.
  return [options = std::move(options)](const std::vector<McpServerConfig>& servers) {
    return std::make_unique<ManagedServers>(servers, options);
  };
}

DoctorCheck check_records(const Cli& options) {
  if (!options.records) return {"records", CheckStatus::Ok, "records persistence disabled"};
  return {"records", CheckStatus::Ok,
          fmt::format("records will be written to {}", platform::display_path(*options.records))};
}

// Gives the longest startup timeout among enabled servers, capped at 10 s, or 2 s when every
// server is disabled. For example, timeouts of 3000 ms and 15000 ms give 10000 ms, and a single
// 500 ms timeout gives 500 ms.
std::chrono::milliseconds mcp_wait_time(const std::vector<McpServerConfig>& servers) {
  std::optional<std::chrono::milliseconds> longest;
  for (const auto& server : servers) {
    if (server.disabled) continue;
    longest = std::max(longest.value_or(0ms), server.startup_timeout());
  }
  return std::min(longest.value_or(2000ms), std::chrono::milliseconds(10000ms));
}

// Disabled servers are left out of every count. For example, two connected and one failed give "2
// connected (a, b) | 1 failed: c". Any failed, needs-auth or pending server makes the check a
// Warning.
DoctorCheck mcp_servers_line(const ServerStatuses& statuses, std::chrono::milliseconds waited) {
  using Kind = mcp_client::ServerStatus::Kind;
  std::vector<std::string> connected;
  std::vector<std::string> failed;
  std::vector<std::string> need_auth;
  std::vector<std::string> pending;
  for (const auto& [name, status] : statuses) {
    switch (status.kind) {
      case Kind::Connected:
        connected.push_back(name);
        break;
      case Kind::Failed:
        failed.push_back(name);
        break;
      case Kind::NeedsAuth:
        need_auth.push_back(name);
        break;
      case Kind::Pending:
        pending.push_back(name);
        break;
      case Kind::Disabled:
        break;
    }
  }
  std::string message = fmt::format("{} connected", connected.size());
  if (!connected.empty()) message += fmt::format(" ({})", joined(connected));
  if (!failed.empty()) message += fmt::format(" | {} failed: {}", failed.size(), joined(failed));
  if (!need_auth.empty()) {
    message += fmt::format(" | {} need auth: {}", need_auth.size(), joined(need_auth));
  }
  if (!pending.empty()) {
    message += fmt::format(" | {} still pending after {}ms: {}", pending.size(), waited.count(),
                           joined(pending));
  }
  const bool trouble = !failed.empty() || !need_auth.empty() || !pending.empty();
  return {"mcp servers", trouble ? CheckStatus::Warning : CheckStatus::Ok, std::move(message)};
}

DoctorCheck check_mcp_servers(const std::vector<McpServerConfig>& servers,
                              const ServerStarter& start, platform::Clock& clock) {
  // With no servers configured, no manager is ever started.
  if (servers.empty()) return {"mcp servers", CheckStatus::Ok, "no MCP servers configured"};
  const std::chrono::milliseconds wait = mcp_wait_time(servers);
  ServerStatuses statuses;
  {
    const std::unique_ptr<RunningServers> running = start(servers);
    const auto deadline = clock.steady_now() + wait;
    for (;;) {
      // The sleep comes before the first poll, so at least one interval passes even if every
      // server connects at once. Because the deadline is checked only after a poll, the last poll
      // can come up to one interval late.
      clock.sleep_for(kPollInterval, nullptr);
      const auto now = running->statuses();
      const bool pending = std::any_of(now.begin(), now.end(), [](const auto& server) {
        return server.second.kind == mcp_client::ServerStatus::Kind::Pending;
      });
      if (!pending || clock.steady_now() >= deadline) break;
    }
    // The statuses are read once more after the loop, so the report reflects the final state.
    statuses = running->statuses();
  }
  return mcp_servers_line(statuses, wait);
}

int run(const Cli& options, const Config& config, const ServerStarter& start, std::FILE* out,
        const Environment& env, platform::Clock& clock) {
  // The checks run in this order. The MCP check comes last and may block for up to its wait time.
  const std::vector<DoctorCheck> checks = {
      check_provider(options),
      check_endpoint(options, env),
      check_api_key(options, env),
      check_model(options, env),
      check_permissions(options),
      check_records(options),
      check_mcp_servers(config.mcp_servers, start, clock),
  };
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::string text;
  for (const auto& check : checks) {
    if (check.status == CheckStatus::Error) ++errors;
    if (check.status == CheckStatus::Warning) ++warnings;
    // A message may quote an MCP server or a provider.
    text += fmt::format("{} {}: {}\n", mascot_glyph(role_of(check.status)), check.name,
                        platform::escape_for_console(check.message));
  }
  // Passed is the total minus errors and warnings. For example, 7 checks with 1 warning and 0
  // errors print "6 check(s) passed".
  text += fmt::format("\n{} {} check(s) passed, {} warning(s), {} error(s)\n",
                      mascot_glyph(GlyphRole::Notice), checks.size() - errors - warnings, warnings,
                      errors);
  std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  // Warnings alone never change the exit status.
  return errors > 0 ? 1 : 0;
}

}  // namespace quorvel::cli::doctor
