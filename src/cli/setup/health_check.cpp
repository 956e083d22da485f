/*
 * Runs the doctor checks, each giving a name, a status and a message, prints one line per check
 * with a glyph picked by its status, then a tally, and returns 1 only when some check is an error.
 * The MCP check starts the configured servers through a ServerStarter, polls their statuses every
 * 100ms until none is pending or a wait derived from their startup timeouts has passed, and ends
 * them before summing them up. A server that failed is described by its exit status and log file
 * when its failure text names them.
 */
#include "cli/setup/health_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cli/base/mascot_glyph.h"
#include "cli/session/session_store.h"
#include "platform/console_escape.h"
#include "platform/files.h"

namespace quorvel::cli::doctor {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPollInterval = 100ms;

// Error breaks out to the return after the switch, so any status that is neither Ok nor Warning
// gets the error glyph.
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

// Why a server failed, in short: a server process that ended is told by its exit status and the
// file that holds what it wrote to standard error, where the user finds why.
std::string failure_reason(std::string_view failure) {
  // Example: "exited with status 3 (its standard error is in srv.log)" gives "exit status 3; log
  // srv.log". The status keeps only its leading digits, and the path runs up to the last ')', or
  // to the end if there is none.
  constexpr std::string_view kExited = "exited with status ";
  constexpr std::string_view kLog = "(its standard error is in ";
  const auto exited = failure.find(kExited);
  if (exited == std::string_view::npos)
    return platform::escape_for_console(failure, platform::KeptControls::None);
  std::string_view status = failure.substr(exited + kExited.size());
  status = status.substr(0, status.find_first_not_of("0123456789"));
  std::string reason = fmt::format("exit status {}", status);
  if (const auto log = failure.find(kLog, exited); log != std::string_view::npos) {
    std::string_view path = failure.substr(log + kLog.size());
    path = path.substr(0, path.rfind(')'));
    reason += fmt::format("; log {}", path);
  }
  return platform::escape_for_console(reason, platform::KeptControls::None);
}

// The servers under an MCP manager for as long as the check looks at them.
class ManagedServers final : public RunningServers {
 public:
  // The manager starts in the constructor, so statuses can be read as soon as the starter returns.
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
  // The options are captured once and copied into each ManagedServers, so the starter can be
  // called more than once.
  return [options = std::move(options)](const std::vector<McpServerConfig>& servers) {
    return std::make_unique<ManagedServers>(servers, options);
  };
}

DoctorCheck check_records(const Cli& options,
                          const std::optional<std::filesystem::path>& app_folder) {
  // Both outcomes are Ok: the check only reports where records go, or that they are off.
  const auto path = records_path_or_default(options.records, options.session, app_folder);
  if (!path) return {"records", CheckStatus::Ok, "records persistence disabled"};
  return {"records", CheckStatus::Ok,
          fmt::format("records will be written to {}", platform::display_path(*path))};
}

// The budget is the longest startup timeout among enabled servers, capped at 10000ms, or 2000ms
// when every server is disabled. Example: timeouts of 3s and 15s give 10000ms; a single 3s gives
// 3000ms.
std::chrono::milliseconds mcp_wait_time(const std::vector<McpServerConfig>& servers) {
  std::optional<std::chrono::milliseconds> longest;
  for (const auto& server : servers) {
    if (server.disabled) continue;
    longest = std::max(longest.value_or(0ms), server.startup_timeout());
  }
  return std::min(longest.value_or(2000ms), std::chrono::milliseconds(10000ms));
}

DoctorCheck mcp_servers_line(const ServerStatuses& statuses, std::chrono::milliseconds waited) {
  using Kind = mcp_client::ServerStatus::Kind;
  std::vector<std::string> connected;
  std::vector<std::string> failed;
  std::vector<std::string> need_auth;
  std::vector<std::string> pending;
  // Disabled servers go in no list and no count.
  for (const auto& [name, status] : statuses) {
    switch (status.kind) {
      case Kind::Connected:
        connected.push_back(name);
        break;
      case Kind::Failed:
        failed.push_back(fmt::format("{} ({})", name, failure_reason(status.failure)));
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
  // Example: "1 connected (a) | 1 failed: b (exit status 2)". No connected server alone is not
  // trouble, so a list of only disabled servers stays Ok.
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
  // With nothing configured, no manager is started.
  if (servers.empty()) return {"mcp servers", CheckStatus::Ok, "no MCP servers configured"};
  const std::chrono::milliseconds wait = mcp_wait_time(servers);
  ServerStatuses statuses;
  {
    // The block bounds `running`: its destructor waits for every server to end before the line is
    // built.
    const std::unique_ptr<RunningServers> running = start(servers);
    const auto deadline = clock.steady_now() + wait;
    for (;;) {
      // The sleep comes before the first poll, so at least one interval passes even when no server
      // is pending, and the deadline can be overrun by up to one interval.
      clock.sleep_for(kPollInterval, nullptr);
      const auto now = running->statuses();
      const bool pending = std::any_of(now.begin(), now.end(), [](const auto& server) {
        return server.second.kind == mcp_client::ServerStatus::Kind::Pending;
      });
      if (!pending || clock.steady_now() >= deadline) break;
    }
    // Read again after the loop, so a server that settled during the last check is reported as it
    // now is.
    statuses = running->statuses();
  }
  // The line reports the computed budget, not the time actually spent waiting.
  return mcp_servers_line(statuses, wait);
}

int run(const Cli& options, const Config& config, const std::optional<std::string>& config_problem,
        const ServerStarter& start, std::FILE* out, const FolderSources& folders,
        platform::Clock& clock) {
  const Environment& env = folders.env;
  // A run that ignores the user's whole configuration is not what the user set up.
  DoctorCheck provider =
      config_problem ? DoctorCheck{"provider", CheckStatus::Error,
                                   fmt::format("{}; a run uses no configuration file",
                                               platform::escape_for_console(
                                                   *config_problem, platform::KeptControls::None))}
                     : check_provider(options);
  // A braced list evaluates its elements in order, so the MCP wait happens after the other checks
  // and before anything is printed.
  const std::vector<DoctorCheck> checks = {
      std::move(provider),
      check_endpoint(options, env),
      check_api_key(options, env),
      check_model(options, env),
      check_permissions(options),
      check_records(options, application_folder(folders)),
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
  // Passed is what is left after errors and warnings. Example: 7 checks, 1 warning and no errors
  // print 6 passed.
  text += fmt::format("\n{} {} check(s) passed, {} warning(s), {} error(s)\n",
                      mascot_glyph(GlyphRole::Notice), checks.size() - errors - warnings, warnings,
                      errors);
  std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  // Warnings alone still give 0.
  return errors > 0 ? 1 : 0;
}

}  // namespace quorvel::cli::doctor
