#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line/cli_options.h"
#include "cli/config/config.h"
#include "cli/config/config_checks.h"
#include "cli/base/environment.h"
#include "cli/base/program_folders.h"
#include "mcp_client/mcp_manager.h"
#include "mcp_client/server_status.h"
#include "platform/clock.h"

// `quorvel doctor`: whether the effective configuration can work, one line per aspect.
namespace quorvel::cli::doctor {

// (name, status) of each server, in the order of the list the servers were started from.
using ServerStatuses = std::vector<std::pair<std::string, mcp_client::ServerStatus>>;

// Servers started for the check. Destroying it ends every server and waits until each server's
// process group is gone, so no server outlives the check.
class RunningServers {
 public:
  virtual ~RunningServers() = default;
  [[nodiscard]] virtual ServerStatuses statuses() const = 0;
};

// Starts the servers of the list (disabled ones report Disabled).
using ServerStarter =
    std::function<std::unique_ptr<RunningServers>(const std::vector<McpServerConfig>& servers)>;

// The starter of the real thing: an MCP manager over the list, with one supervisor per server.
[[nodiscard]] ServerStarter mcp_manager_starter(mcp_client::McpManagerOptions options);

// "records": where an ordinary run with these options writes its records (the records option,
// else the session's file in the application folder); never a warning or an error.
[[nodiscard]] DoctorCheck check_records(const Cli& options,
                                        const std::optional<std::filesystem::path>& app_folder);

// How long the check waits for servers to leave Pending: the largest start-up time-out of an
// enabled server (2 s when none is enabled), at most 10 s.
[[nodiscard]] std::chrono::milliseconds mcp_wait_time(const std::vector<McpServerConfig>& servers);

// "mcp servers" from the servers' statuses after the wait of `waited`; each failed server with
// its reason, a server process that ended by its exit status and the log of its standard error.
[[nodiscard]] DoctorCheck mcp_servers_line(const ServerStatuses& statuses,
                                           std::chrono::milliseconds waited);

// Starts the servers, polls their statuses every 100 ms until none is Pending or the wait time
// is up, reports them and ends them all. An empty list starts nothing.
[[nodiscard]] DoctorCheck check_mcp_servers(const std::vector<McpServerConfig>& servers,
                                            const ServerStarter& start,
                                            platform::Clock& clock = platform::real_clock());

// Prints the seven lines and the summary to `out`; gives the exit status, 1 when a line is an
// error. `config_problem` is why a user's configuration file could not be used (the run goes on
// without any): it makes the provider line an error. No key appears, and a base URL only
// without its user info and query.
[[nodiscard]] int run(const Cli& options, const Config& config,
                      const std::optional<std::string>& config_problem, const ServerStarter& start,
                      std::FILE* out = stdout, const FolderSources& folders = {},
                      platform::Clock& clock = platform::real_clock());

}  // namespace quorvel::cli::doctor
