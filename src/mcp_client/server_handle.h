#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/tools/tool_handler.h"
#include "conversation/message.h"
#include "mcp_client/connect_options.h"
#include "mcp_client/event_channel.h"
#include "mcp_client/mcp_client.h"
#include "mcp_client/mcp_error.h"
#include "mcp_client/mcp_server_config.h"
#include "mcp_client/oauth_sign_in.h"
#include "mcp_client/progress_signal.h"
#include "mcp_client/server_status.h"
#include "platform/cancel_flag.h"
#include "platform/time_text.h"

namespace quorvel::mcp_client {

// The supervisor's waits; tests shorten them.
struct SupervisorTimings {
  // The first delay after a failed attempt; it doubles up to `backoff_max`.
  std::chrono::milliseconds backoff_start{1000};
  std::chrono::milliseconds backoff_max{30000};
  // How often a running session is looked at (it is also woken at once when its transport
  // closes).
  std::chrono::milliseconds watch_interval{500};
  // A session lost after living this long starts the delays again from `backoff_start`; one lost
  // sooner grows the delay as a failed attempt does, so a server that ends soon after every
  // start is not restarted at the pace of the first delay.
  std::chrono::milliseconds steady_session{60000};
};

// What every server handle of a manager shares.
struct ServerEnvironment {
  ConnectOptions connect;
  SupervisorTimings timings;
  // Woken at every status change.
  std::shared_ptr<ProgressSignal> progress = std::make_shared<ProgressSignal>();
  // Where sign-ins are kept, one file per server; none keeps them for this run only.
  std::optional<std::filesystem::path> token_folder;
  SignInSettings sign_in;
};

// A listed tool as the handle keeps it: the input schema as compact JSON text, shared with the
// tool's object, which makes the tree only where it is needed.
struct ListedTool {
  // "mcp__{server}__{tool}".
  std::string name;
  std::string description;
  std::shared_ptr<const std::string> input_schema;
};

// A bearer token in force and when it stops being sent.
struct BearerToken {
  std::string value;
  std::optional<platform::UtcTime> expires_at;
};

// The shared state of one configured server: its entry, status, session, tools and token, each
// behind its own lock that is held only for a copy or a replacement, never across I/O. The
// supervisor (run), the server's tool objects, the authenticate tool and the manager share it.
// Lock order where two are taken: the tool list before the parameter names.
class ServerHandle : public std::enable_shared_from_this<ServerHandle> {
 public:
  // Disabled when the entry says so, else Pending; the bearer token is the entry's own, else
  // `stored_token`.
  ServerHandle(McpServerConfig config, std::optional<EventSender> events,
               std::optional<BearerToken> stored_token,
               std::shared_ptr<const ServerEnvironment> environment);
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  ~ServerHandle();

  [[nodiscard]] const McpServerConfig& config() const { return config_; }
  [[nodiscard]] const std::string& name() const { return config_.name; }

  // The supervisor: connects, lists the tools, watches the session and reconnects with growing
  // delays until shutdown. Runs on the caller's thread until then. A session lost before it has
  // lived `steady_session` counts as a failed attempt for the delays; one that lived longer
  // starts them again from `backoff_start`.
  void run();

  // Ends the supervisor and every session of the handle; returns at once.
  void shutdown();
  [[nodiscard]] bool is_shut_down() const { return shutdown_->is_set(); }

  [[nodiscard]] ServerStatus status() const;
  // The latest delays the supervisor chose before reconnecting, oldest first, at most
  // kKeptDelays of them: what it decided, whatever the machine's load made of the waits.
  static constexpr std::size_t kKeptDelays = 64;
  [[nodiscard]] std::vector<std::chrono::milliseconds> chosen_delays() const;
  // Stores the status and reports StatusChanged when it differs from the stored one.
  void set_status(ServerStatus status, std::optional<std::string> message);

  [[nodiscard]] std::shared_ptr<McpClient> session() const;
  [[nodiscard]] std::vector<ListedTool> tool_list() const;
  // The server's own names of its listed tools.
  [[nodiscard]] std::vector<std::string> server_tool_names() const;
  // The property names of a tool's input schema; none for a tool not listed.
  [[nodiscard]] std::vector<std::string> param_names(const std::string& server_tool) const;

  // The token to send now: none once its expiry time has come, so that an expired sign-in leads
  // to a new one instead of a refusal with every request.
  [[nodiscard]] std::optional<std::string> bearer_token() const;
  void set_bearer_token(std::string token,
                        std::optional<platform::UtcTime> expires_at = std::nullopt);
  // Ends the current connection attempt or session; the supervisor connects again.
  void cancel_connection();

  // Sends one event; its number in the channel, 0 when it was dropped.
  std::uint64_t emit(McpEvent event) const;

  // Whether the front end is done with the server's latest announcement of tools (its listed
  // tools or its authenticate tool), whether it registered them or refused their names; true when
  // nothing was announced.
  [[nodiscard]] bool announcement_handled() const;

  // Empties the tool list (reporting ToolsRemoved when it held any) and the parameter names.
  void clear_tools();

  // Lists the tools on `session` within `limit` and adds those not known yet; gives their new
  // tool objects. A qualified name that comes twice in one listing keeps its first tool; the
  // other is refused with a warning. The listing of a session that has been replaced changes
  // nothing and adds nothing.
  [[nodiscard]] tl::expected<std::vector<agent_core::ToolHandle>, McpError> refresh_tools(
      const std::shared_ptr<McpClient>& session, const platform::CancelFlag* cancel);

  // The server side of a tool call: the stored session, bounded by the entry's tool time-out.
  // The call keeps that session to its end, even when a reconnect replaces it meanwhile. After a
  // JSON-RPC error -32601 or -32602 (the server refused the call before running it), and -32603
  // when `retry_internal_error`, the tools are listed again and the call made once more on the
  // same session.
  [[nodiscard]] tl::expected<McpCallResult, McpError> call_tool(const std::string& name,
                                                                const nlohmann::json& arguments,
                                                                bool retry_internal_error,
                                                                const platform::CancelFlag* cancel);

 private:
  // One attempt's cancellation signal, set by shutdown as well.
  std::shared_ptr<platform::CancelFlag> new_connection_signal();
  [[nodiscard]] tl::expected<std::shared_ptr<McpClient>, McpError> connect(
      const platform::CancelFlag& attempt);
  // Reports a failed attempt; true when the next attempt should start at once (a sign-in put a
  // new token in force).
  bool authenticate(const McpError& error);
  bool sign_in_by_browser();
  // Waits `delay` unless shutdown comes first; false then.
  bool pause(std::chrono::milliseconds delay);
  // The session calls take from now on. The one it replaces ends with the last call that holds
  // it, or at the end of the supervisor.
  void replace_session(std::shared_ptr<McpClient> session);
  void end_replaced_sessions();
  // Stores `status` and then sends `announcement`; until it is sent the server does not count
  // as announced, so nobody who sees the status takes its tools for handled.
  void announce(ServerStatus status, std::optional<std::string> message, McpEvent announcement);

  const McpServerConfig config_;
  const std::optional<EventSender> events_;
  const std::shared_ptr<const ServerEnvironment> environment_;
  const std::shared_ptr<platform::CancelFlag> shutdown_ = std::make_shared<platform::CancelFlag>();

  mutable std::mutex status_mutex_;
  ServerStatus status_;
  mutable std::mutex session_mutex_;
  std::shared_ptr<McpClient> session_;
  std::vector<std::weak_ptr<McpClient>> replaced_sessions_;
  // The channel number of the latest announcement, or kAnnouncementDue while one is on its way.
  static constexpr std::uint64_t kAnnouncementDue = ~std::uint64_t{0};
  std::atomic<std::uint64_t> announcement_{0};
  mutable std::mutex tools_mutex_;
  std::vector<ListedTool> tools_;
  mutable std::mutex params_mutex_;
  // The server's own name of each listed tool, to its input schema's text.
  std::map<std::string, std::shared_ptr<const std::string>> params_;
  mutable std::mutex connection_mutex_;
  std::shared_ptr<platform::CancelFlag> connection_;
  std::size_t connection_link_ = 0;
  mutable std::mutex token_mutex_;
  std::optional<BearerToken> token_;
  mutable std::mutex delays_mutex_;
  std::deque<std::chrono::milliseconds> chosen_delays_;
};

}  // namespace quorvel::mcp_client
