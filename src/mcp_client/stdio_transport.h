#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp_client/connect_options.h"
#include "mcp_client/mcp_transport.h"
#include "platform/cancel_flag.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace quorvel::mcp_client {

// A local server: a child process in its own process group that reads one JSON-RPC message per
// line on its standard input and writes its messages the same way on standard output. What it
// writes on standard error goes to its log, never to our console. Closing ends its input, sends
// SIGTERM to its group, SIGKILL after the grace period, and reaps it. A line that is no message is
// passed over; one that holds more values than a message may ends the session (on_fault): a
// server that sends it cannot be followed further.
class StdioTransport final : public McpTransport {
 public:
  // Starts the child; a program that cannot be started is an error (the system's reason).
  [[nodiscard]] static tl::expected<std::unique_ptr<StdioTransport>, TransportError> launch(
      const platform::ProcessOptions& command, const ConnectOptions& options,
      const std::string& log_name);

  ~StdioTransport() override;

  [[nodiscard]] tl::expected<void, TransportError> start(TransportCallbacks callbacks) override;
  [[nodiscard]] tl::expected<void, TransportError> send(
      const nlohmann::json& message, const platform::Deadline& deadline,
      const platform::CancelFlag* cancel) override;
  void close() override;
  [[nodiscard]] bool is_closed() const override { return closed_.load(); }

  // The child's process id, which is also its process group's.
  [[nodiscard]] pid_t pid() const { return process_.pid(); }

 private:
  StdioTransport(platform::Process process, platform::UniqueFd stop, platform::UniqueFd log_stop,
                 const ConnectOptions& options, std::string log_name);

  void read_messages();
  void read_log();
  // Why the server's output ended: how the server exited, when it did.
  std::string ended_reason();
  // Marks the transport closed, wakes every wait on it, and reports it once.
  void finish(const std::string& reason);

  platform::Process process_;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  platform::UniqueFd errors_;
  // Eventfds that become readable when the transport closes / when the server's group has ended.
  platform::UniqueFd stop_;
  platform::UniqueFd log_stop_;
  ConnectOptions options_;
  std::string log_name_;
  TransportCallbacks callbacks_;
  std::string closed_reason();
  std::mutex write_mutex_;
  std::mutex close_mutex_;
  std::atomic<bool> closed_{false};
  // Set by close(): the reader drops what it is reading, where a stream that ended otherwise
  // still hands out what had arrived.
  platform::CancelFlag closing_;
  std::atomic<bool> reported_{false};
  // Why the stream ended, for a writer that finds it ended: the first reason told stands.
  std::mutex reason_mutex_;
  std::string closed_reason_{"transport closed"};
  bool ended_ = false;
  std::thread reader_;
  std::thread log_reader_;
};

}  // namespace quorvel::mcp_client
