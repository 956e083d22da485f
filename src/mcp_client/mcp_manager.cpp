/*
 * Builds one ServerHandle per configured server over one shared ServerEnvironment and runs each
 * handle's run() on its own supervisor thread. It hands out the receiving end of the event channel
 * once. All handles share one sender, and the receiver's handled callback notifies the
 * environment's progress signal. The destructor shuts the servers down and joins every supervisor.
 */
#include "mcp_client/mcp_manager.h"

#include "mcp_client/token_store.h"
#include "platform/log.h"

namespace quorvel::mcp_client {

McpManager::McpManager(std::vector<McpServerConfig> servers, McpManagerOptions options)
    : environment_(std::make_shared<ServerEnvironment>()) {
  environment_->connect = std::move(options.connect);
  environment_->timings = options.timings;
  environment_->token_folder = std::move(options.token_folder);
  environment_->sign_in = options.sign_in;
  auto [receiver, sender] = EventReceiver::channel();
  // Whoever waits for the servers learns when the front end has dealt with their tools.
  receiver.on_handled([progress = environment_->progress] { progress->notify(); });
  events_.emplace(std::move(receiver));
  for (auto& config : servers) {
    std::optional<BearerToken> stored;
    // The clock is read for each server to judge whether that server's stored token is still
    // usable.
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    if (auto token = usable_stored_token(config, environment_->token_folder, now)) {
      // Only the access token and the expiry of a stored token become the handle's starting bearer
      // token.
      stored = BearerToken{std::move(token->access_token), token->expires_at};
    }
    servers_.push_back(
        std::make_shared<ServerHandle>(std::move(config), sender, std::move(stored), environment_));
  }
  // The manager keeps no sending end: the channel ends when the last handle is gone.
}

McpManager::~McpManager() {
  shutdown_and_wait();
}

void McpManager::start() {
  for (const auto& server : servers_) {
    try {
      // Each thread holds its own shared_ptr to the handle. A server whose thread cannot be
      // created is logged and left without a supervisor.
      supervisors_.emplace_back([server] { server->run(); });
    } catch (const std::system_error& e) {
      platform::log_error("mcp_client::manager", "cannot start the supervisor of '{}': {}",
                          server->name(), e.what());
    }
  }
}

std::vector<std::pair<std::string, ServerStatus>> McpManager::statuses() const {
  std::vector<std::pair<std::string, ServerStatus>> out;
  out.reserve(servers_.size());
  for (const auto& server : servers_) out.emplace_back(server->name(), server->status());
  return out;
}

std::shared_ptr<ServerHandle> McpManager::server(std::string_view name) const {
  for (const auto& server : servers_) {
    if (server->name() == name) return server;
  }
  return nullptr;
}

std::optional<EventReceiver> McpManager::take_events() {
  // Leaves events_ empty, so a second call returns nullopt.
  return std::exchange(events_, std::nullopt);
}

void McpManager::shutdown() {
  for (const auto& server : servers_) server->shutdown();
}

void McpManager::shutdown_and_wait() {
  shutdown();
  for (auto& supervisor : supervisors_) {
    // Threads that never started or were already joined are skipped, so a second call, such as the
    // one from the destructor, joins nothing.
    if (supervisor.joinable()) supervisor.join();
  }
  supervisors_.clear();
}

}  // namespace quorvel::mcp_client
