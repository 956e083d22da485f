/*
 * Supervises one configured MCP server and serves its tool calls from shared state. run connects
 * by URL or by command, swaps the new session in, lists its tools, and then watches the session by
 * polling the attempt's and the session's wait descriptors. Once the session is lost it clears the
 * tools and reconnects after a doubling delay. A failed attempt goes to authenticate, which may
 * sign in by browser and restart at once. Each attempt gets a fresh cancel flag linked to the
 * shutdown flag, so both cancel_connection and shutdown end it. Tool calls take the current
 * session under its lock and hold it, so a reconnect alone does not cut them off.
 */
#include "mcp_client/server_handle.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "mcp_client/json_rpc.h"
#include "mcp_client/mcp_tool.h"
#include "mcp_client/oauth_urls.h"
#include "mcp_client/token_store.h"
#include "mcp_client/tool_naming.h"
#include "platform/log.h"

namespace quorvel::mcp_client {
namespace {

constexpr std::string_view kServerHandleLog = "mcp_client::manager";

}  // namespace

// A token from the entry itself carries no expiry and overrides `stored_token`. A null environment
// becomes a default one. The first connection_ flag is not linked to shutdown_; run replaces it
// before every attempt.
ServerHandle::ServerHandle(McpServerConfig config, std::optional<EventSender> events,
                           std::optional<BearerToken> stored_token,
                           std::shared_ptr<const ServerEnvironment> environment)
    : config_(std::move(config)),
      events_(std::move(events)),
      environment_(environment ? std::move(environment)
                               : std::make_shared<const ServerEnvironment>()),
      status_(config_.disabled ? ServerStatus::disabled() : ServerStatus::pending()),
      connection_(std::make_shared<platform::CancelFlag>()),
      token_(config_.token ? BearerToken{*config_.token, std::nullopt} : std::move(stored_token)) {}

// Unlinks the latest attempt's flag from shutdown_; a link of 0 means no attempt was ever made.
ServerHandle::~ServerHandle() {
  std::lock_guard lock(connection_mutex_);
  if (connection_link_ != 0) shutdown_->remove_callback(connection_link_);
}

void ServerHandle::shutdown() {
  shutdown_->set();
}

ServerStatus ServerHandle::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// An unchanged status returns early, with no event and no progress wake-up. The event is sent
// outside the lock, so a receiver that reads status() does not wait on it.
void ServerHandle::set_status(ServerStatus status, std::optional<std::string> message) {
  {
    std::lock_guard lock(status_mutex_);
    if (status_ == status) return;
    status_ = status;
  }
  emit(StatusChanged{config_.name, std::move(status), std::move(message)});
  environment_->progress->notify();
}

std::shared_ptr<McpClient> ServerHandle::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

// Replaced sessions are kept only as weak pointers, and expired ones are pruned on every
// replacement. The list therefore holds just the sessions that some call still holds.
void ServerHandle::replace_session(std::shared_ptr<McpClient> session) {
  std::shared_ptr<McpClient> old;
  {
    std::lock_guard lock(session_mutex_);
    old = std::exchange(session_, std::move(session));
    if (old) {
      std::erase_if(replaced_sessions_, [](const auto& weak) { return weak.expired(); });
      replaced_sessions_.push_back(old);
    }
  }
  // Dropped here: a session that no call holds ends now, and one that a call holds ends with
  // that call, which a reconnect must not cut short.
}

// The list is taken under the lock and the sessions are closed outside it; only sessions still
// alive, because a call holds them, are closed.
void ServerHandle::end_replaced_sessions() {
  std::vector<std::weak_ptr<McpClient>> replaced;
  {
    std::lock_guard lock(session_mutex_);
    replaced.swap(replaced_sessions_);
  }
  for (const auto& weak : replaced) {
    if (auto session = weak.lock()) session->close();
  }
}

std::vector<ListedTool> ServerHandle::tool_list() const {
  std::lock_guard lock(tools_mutex_);
  return tools_;
}

std::vector<std::string> ServerHandle::server_tool_names() const {
  std::lock_guard lock(params_mutex_);
  std::vector<std::string> names;
  for (const auto& [name, schema] : params_) names.push_back(name);
  return names;
}

std::vector<std::string> ServerHandle::param_names(const std::string& server_tool) const {
  // The shared text is copied out under the lock, so parsing runs unlocked and a concurrent
  // refresh that clears params_ cannot free it.
  std::shared_ptr<const std::string> schema;
  {
    std::lock_guard lock(params_mutex_);
    auto found = params_.find(server_tool);
    if (found == params_.end()) return {};
    schema = found->second;
  }
  // Read from the schema's text at each call: kept as lists, the names of a schema of many
  // properties cost more than its text.
  return schema_property_names(*schema);
}

std::optional<std::string> ServerHandle::bearer_token() const {
  std::lock_guard lock(token_mutex_);
  if (!token_) return std::nullopt;
  // Expiry is checked at each read; an expiry equal to now already counts as expired. A token
  // without an expiry is returned for as long as it is set.
  if (token_->expires_at && *token_->expires_at <= std::chrono::system_clock::now()) {
    return std::nullopt;
  }
  return token_->value;
}

void ServerHandle::set_bearer_token(std::string token,
                                    std::optional<platform::UtcTime> expires_at) {
  std::lock_guard lock(token_mutex_);
  token_ = BearerToken{std::move(token), expires_at};
}

// The pointer is copied under the lock and the flag is set outside it, so setting it never waits
// on a replacement under way.
void ServerHandle::cancel_connection() {
  std::shared_ptr<platform::CancelFlag> current;
  {
    std::lock_guard lock(connection_mutex_);
    current = connection_;
  }
  current->set();
}

std::shared_ptr<platform::CancelFlag> ServerHandle::new_connection_signal() {
  auto signal = std::make_shared<platform::CancelFlag>();
  // The callback holds only a weak pointer, so linking to shutdown_ does not keep an old attempt's
  // flag alive.
  const std::size_t link = shutdown_->on_set([weak = std::weak_ptr(signal)] {
    if (auto flag = weak.lock()) flag->set();
  });
  std::size_t old_link = 0;
  {
    std::lock_guard lock(connection_mutex_);
    connection_ = signal;
    // The new flag and link are stored before the old link is removed, so shutdown already reaches
    // the current attempt while the old one is unlinked.
    old_link = std::exchange(connection_link_, link);
  }
  if (old_link != 0) shutdown_->remove_callback(old_link);
  return signal;
}

std::uint64_t ServerHandle::emit(McpEvent event) const {
  // Without a sender every event counts as dropped, which returns 0.
  return events_ ? events_->send(std::move(event)) : 0;
}

bool ServerHandle::announcement_handled() const {
  const std::uint64_t number = announcement_.load();
  if (number == kAnnouncementDue) return false;
  // Without a sender there is nobody to wait for, so any announcement counts as handled.
  return !events_ || events_->is_handled(number);
}

void ServerHandle::announce(ServerStatus status, std::optional<std::string> message,
                            McpEvent announcement) {
  // Marked due before the status changes, so a reader who sees the new status cannot take an older
  // announcement number as handled.
  announcement_.store(kAnnouncementDue);
  set_status(std::move(status), std::move(message));
  announcement_.store(emit(std::move(announcement)));
}

void ServerHandle::clear_tools() {
  // The names are gathered and ToolsRemoved is sent without holding tools_mutex_. The list is then
  // emptied under a second lock, and the parameter names after that.
  std::vector<std::string> names;
  {
    std::lock_guard lock(tools_mutex_);
    for (const auto& tool : tools_) names.push_back(tool.name);
  }
  if (!names.empty()) emit(ToolsRemoved{config_.name, std::move(names)});
  {
    std::lock_guard lock(tools_mutex_);
    tools_.clear();
  }
  std::lock_guard lock(params_mutex_);
  params_.clear();
}

tl::expected<std::vector<agent_core::ToolHandle>, McpError> ServerHandle::refresh_tools(
    const std::shared_ptr<McpClient>& session, const platform::CancelFlag* cancel) {
  // The listing runs before any lock is taken, since it talks to the server.
  auto listed = session->list_tools(config_.name, config_.tool_timeout(), cancel);
  if (!listed) return tl::unexpected(listed.error());
  // A call that outlived a reconnect must not lay its old session's tools over the new ones.
  if (session != this->session()) return std::vector<agent_core::ToolHandle>{};
  auto self = shared_from_this();
  std::vector<agent_core::ToolHandle> added;
  // Locks are taken in the order the class requires: the tool list before the parameter names.
  std::lock_guard tools_lock(tools_mutex_);
  std::lock_guard params_lock(params_mutex_);
  std::set<std::string> known;
  // Tools known from an earlier listing are not announced again, while params_ is rebuilt from
  // this listing alone. Example: tools_ holds mcp__s__a and the listing gives a and b. params_
  // then holds a and b, and only b is added. A tool no longer listed keeps its entry in tools_
  // until clear_tools.
  for (const auto& tool : tools_) known.insert(tool.name);
  std::set<std::string> this_listing;
  params_.clear();
  for (auto& info : *listed) {
    ListedTool tool{qualified_tool_name(config_.name, clean_announced_text(info.name)),
                    clean_announced_description(info.description),
                    std::make_shared<const std::string>(std::move(info.input_schema))};
    // Duplicates are judged by qualified name, so two server names that clean to the same text
    // count as the same tool.
    if (!this_listing.insert(tool.name).second) {
      platform::log_warn(kServerHandleLog,
                         "MCP server '{}' lists two tools named '{}'; the second is left out",
                         config_.name, tool.name);
      continue;
    }
    params_[info.name] = tool.input_schema;
    if (known.insert(tool.name).second) {
      added.push_back(std::make_shared<const McpTool>(tool.name, tool.description,
                                                      tool.input_schema, info.name,
                                                      std::move(info.annotations), self));
      tools_.push_back(std::move(tool));
    }
  }
  return added;
}

tl::expected<McpCallResult, McpError> ServerHandle::call_tool(const std::string& name,
                                                              const nlohmann::json& arguments,
                                                              bool retry_internal_error,
                                                              const platform::CancelFlag* cancel) {
  auto current = session();
  if (!current) return tl::unexpected(McpError::configuration("server is not connected"));
  const auto limit = config_.tool_timeout();
  auto first = current->call_tool(name, arguments, limit, cancel);
  // A success, a time-out or an error without a JSON-RPC code, such as a transport failure, is
  // returned as is.
  if (first || first.error().timed_out || !first.error().rpc_code) return first;
  const std::int64_t code = *first.error().rpc_code;
  // A missing method or refused parameters mean the call never ran, so it is safe to repeat
  // whatever the tool does; an internal error may come after the tool acted.
  const bool stale_list = code == json_rpc::kMethodNotFound || code == json_rpc::kInvalidParams ||
                          (retry_internal_error && code == json_rpc::kInternalError);
  if (!stale_list) return first;
  platform::log_warn(kServerHandleLog,
                     "MCP server '{}' reported missing method for tool '{}'; rediscovering",
                     config_.name, name);
  // The refresh uses the session this call holds. If a reconnect has replaced it, the refresh
  // changes nothing, but the single retry is still made on that same session, and its result is
  // returned whatever it is.
  auto refreshed = refresh_tools(current, cancel);
  if (!refreshed) return tl::unexpected(refreshed.error());
  return current->call_tool(name, arguments, limit, cancel);
}

tl::expected<std::shared_ptr<McpClient>, McpError> ServerHandle::connect(
    const platform::CancelFlag& attempt) {
  const auto limit = config_.startup_timeout();
  // A URL takes precedence when both are set. The bearer token is read at each attempt, so a token
  // that was set or expired since the last one applies at once.
  if (config_.url) {
    return McpClient::connect_http(*config_.url, bearer_token(), environment_->connect, limit,
                                   &attempt);
  }
  if (config_.command) {
    return McpClient::connect_stdio(*config_.command, config_.args, config_.env, config_.name,
                                    environment_->connect, limit, &attempt,
                                    config_.working_directory.value_or(std::filesystem::path()));
  }
  return tl::unexpected(
      McpError::configuration("MCP server config must specify either `command` or `url`"));
}

bool ServerHandle::authenticate(const McpError& error) {
  const std::string text = error.display();
  // A Service error counts as a refusal when is_auth_error accepts its detail. An Initialization
  // error counts when its text contains 401 or 403. Any other error, including every Configuration
  // error, is reported as Failed.
  const bool refused =
      (error.kind == McpError::Kind::Service && is_auth_error(error.detail)) ||
      (error.kind == McpError::Kind::Initialization &&
       (text.find("401") != std::string::npos || text.find("403") != std::string::npos));
  if (!refused) {
    set_status(ServerStatus::failed(text), text);
    return false;
  }
  // Only a server reached by URL sends a bearer token, so only such a server can sign in.
  if (config_.oauth && config_.url) {
    set_status(ServerStatus::needs_auth(), text);
    return sign_in_by_browser();
  }
  // Without a browser sign-in, the server is announced with an authenticate tool for the user.
  // false sends run to the usual pause.
  announce(
      ServerStatus::needs_auth(), text,
      AuthToolRegistered{config_.name, std::make_shared<const McpAuthTool>(shared_from_this())});
  return false;
}

bool ServerHandle::sign_in_by_browser() {
  // Passing shutdown_ lets a shutdown end the wait for the browser's redirect.
  auto token = sign_in(
      config_,
      [this](const std::string& url) {
        emit(AuthorizationUrl{config_.name, url});
      },
      shutdown_, environment_->sign_in);
  if (!token) {
    const std::string why = token.error().display();
    platform::log_warn(kServerHandleLog, "OAuth flow for MCP server '{}' failed: {}", config_.name,
                       why);
    const std::string text = fmt::format("OAuth failed: {}", why);
    set_status(ServerStatus::failed(text), text);
    return false;
  }
  // The token is put in force before it is saved. If there is no token folder, token_file_path
  // gives none and nothing is written.
  set_bearer_token(token->access_token, token->expires_at);
  if (auto path = token_file_path(environment_->token_folder, config_.name)) {
    token->url = token_binding_url(*config_.url);
    // The token stays in force for this run all the same.
    if (auto saved = save_token(*path, *token); !saved) {
      platform::log_warn(kServerHandleLog, "cannot store the sign-in of MCP server '{}': {}",
                         config_.name, saved.error().display());
    }
  }
  return true;
}

bool ServerHandle::pause(std::chrono::milliseconds delay) {
  {
    // The delay is recorded before the wait, so it is kept even when shutdown cuts the wait short.
    // Only the latest kKeptDelays are kept.
    std::lock_guard lock(delays_mutex_);
    if (chosen_delays_.size() == kKeptDelays) chosen_delays_.pop_front();
    chosen_delays_.push_back(delay);
  }
  return !shutdown_->wait_for(delay);
}

std::vector<std::chrono::milliseconds> ServerHandle::chosen_delays() const {
  std::lock_guard lock(delays_mutex_);
  return {chosen_delays_.begin(), chosen_delays_.end()};
}

void ServerHandle::run() {
  if (config_.disabled) return;
  const auto& timings = environment_->timings;
  auto backoff = timings.backoff_start;
  // With the default timings the delays run 1000, 2000, 4000, 8000 and 16000 ms, and then stay at
  // 30000 ms because 32000 is capped.
  auto grow = [&] { backoff = std::min(backoff * 2, timings.backoff_max); };

  while (!shutdown_->is_set()) {
    auto attempt = new_connection_signal();
    set_status(ServerStatus::pending(), std::nullopt);

    auto connected = connect(*attempt);
    // A session that connects after its attempt was cancelled is not installed; it falls to the
    // cancellation path below.
    if (connected && !attempt->is_set()) {
      const auto connected_at = std::chrono::steady_clock::now();
      replace_session(*connected);
      clear_tools();
      auto added = refresh_tools(*connected, attempt.get());
      if (added) {
        if (added->empty()) {
          set_status(ServerStatus::connected(), std::nullopt);
        } else {
          announce(ServerStatus::connected(), std::nullopt,
                   ToolsAdded{config_.name, std::move(*added)});
        }

        // Watch the session until it closes, the attempt is cancelled or shutdown comes.
        const auto& closed = (*connected)->closed_signal();
        while (!attempt->is_set() && !(*connected)->is_closed()) {
          pollfd fds[2] = {{attempt->wait_fd(), POLLIN, 0}, {closed.wait_fd(), POLLIN, 0}};
          // poll wakes when either descriptor turns readable or the watch interval passes, and the
          // loop condition then checks both again. A poll error other than EINTR falls back to a
          // timed wait, so the loop does not spin.
          if (::poll(fds, 2, static_cast<int>(timings.watch_interval.count())) < 0 &&
              errno != EINTR) {
            attempt->wait_for(timings.watch_interval);
          }
        }
        // The tools go first, so nothing is offered for a session that is no longer stored.
        clear_tools();
        replace_session(nullptr);
        // A session ended over the server's own doing says so; any other loss is a closed
        // transport.
        const std::string why = (*connected)->fault().value_or("transport closed");
        // Not kept through the pause: only the calls still running on it keep it open.
        connected->reset();
        set_status(ServerStatus::failed(why), why + "; reconnecting");
        if (std::chrono::steady_clock::now() - connected_at >= timings.steady_session) {
          backoff = timings.backoff_start;
        }
        // The delay grows only after the pause, so the next loss within steady_session waits twice
        // as long.
        if (shutdown_->is_set() || !pause(backoff)) break;
        grow();
        continue;
      }
      // A failed listing is handled like a failed connection, with the listing's error.
      connected = tl::unexpected(added.error());
    }

    McpError error =
        connected ? McpError::configuration("connection cancelled") : connected.error();
    if (attempt->is_set()) error = McpError::configuration("connection cancelled");
    // The cancellation was not caused by shutdown, so it came from cancel_connection.
    if (attempt->is_set() && !shutdown_->is_set()) {
      // A new token came while connecting: the attempt that used the old one is over, and the
      // next one starts at once with the new one.
      backoff = timings.backoff_start;
      continue;
    }
    // Configuration errors stop the supervisor after authenticate has reported them. This includes
    // the cancellation error under shutdown, which therefore ends with a Failed status.
    const bool ends = error.kind == McpError::Kind::Configuration;
    // A successful browser sign-in retries at once with the new token and resets the delays.
    if (authenticate(error)) {
      backoff = timings.backoff_start;
      continue;
    }
    if (ends || !pause(backoff)) break;
    grow();
  }
  // Whatever session is left, its server ends with the supervisor, calls or not.
  replace_session(nullptr);
  end_replaced_sessions();
}

}  // namespace quorvel::mcp_client
