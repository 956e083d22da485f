#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mcp_client/event_channel.h"
#include "mcp_client/mcp_server_config.h"
#include "mcp_client/server_handle.h"

namespace quorvel::mcp_client {

struct McpManagerOptions {
  ConnectOptions connect;
  SupervisorTimings timings;
  // The folder of the servers' token files: a server reached by URL without a token of its own
  // uses the token its last sign-in stored there, and a sign-in stores its token there. None
  // keeps sign-ins for this run only.
  std::optional<std::filesystem::path> token_folder;
  SignInSettings sign_in;
};

// Every configured MCP server of a run: one shared handle per entry in entry order, the event
// channel they report on, and one supervisor thread per server once started. Destroying the
// manager shuts the servers down and waits for their supervisors, which end every server's
// process group.
class McpManager {
 public:
  explicit McpManager(std::vector<McpServerConfig> servers, McpManagerOptions options = {});
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;
  ~McpManager();

  // Starts one supervisor per server (a disabled one ends at once). Called once.
  void start();

  // (name, status) per server in entry order, each status read under its own lock.
  [[nodiscard]] std::vector<std::pair<std::string, ServerStatus>> statuses() const;
  // The first server of that name.
  [[nodiscard]] std::shared_ptr<ServerHandle> server(std::string_view name) const;
  [[nodiscard]] const std::vector<std::shared_ptr<ServerHandle>>& servers() const {
    return servers_;
  }

  // The receiving end of the event channel; taken once.
  [[nodiscard]] std::optional<EventReceiver> take_events();

  // Changes at every status change of any server and whenever the receiver of the events has
  // dealt with some of them.
  [[nodiscard]] std::shared_ptr<ProgressSignal> progress() const { return environment_->progress; }

  // Tells every supervisor to stop; returns at once.
  void shutdown();
  // shutdown, then waits for the supervisors, each of which ends its server's session (and a
  // local server's process group) before it returns.
  void shutdown_and_wait();

 private:
  std::shared_ptr<ServerEnvironment> environment_;
  std::vector<std::shared_ptr<ServerHandle>> servers_;
  std::optional<EventReceiver> events_;
  std::vector<std::thread> supervisors_;
};

}  // namespace quorvel::mcp_client
