#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>

#include "mcp_client/mcp_transport.h"
#include "platform/cancel_flag.h"
#include "platform/deadline.h"

namespace quorvel::mcp_client {

// Why a request got no result.
struct RpcFailure {
  enum class Kind : std::uint8_t {
    TimedOut,   // the deadline passed
    Cancelled,  // the caller's flag was set
    Closed,     // the transport closed before the answer
    Transport,  // the message could not be delivered
    Rpc,        // the server answered with a JSON-RPC error
  };
  Kind kind = Kind::Transport;
  std::string message;
  // Rpc: the error's code.
  std::int64_t code = 0;

  // The text for the user: for an error answer "Mcp error: {code}: {message}".
  [[nodiscard]] std::string display() const;
};

// Answers to the server's requests that may wait to be sent. A server that asks faster than it
// takes the answers (or never reads them) would otherwise grow the queue without end.
inline constexpr std::size_t kMaxQueuedReplies = 256;

// Why the peer ended a session whose server sent more requests than kMaxQueuedReplies can hold.
inline constexpr std::string_view kTooManyRequests = "server sent too many requests";

// The client end of one JSON-RPC 2.0 connection over a transport. Requests from several threads
// run at once and are matched to their answers by id. The server's requests are answered on a
// thread of the peer's own: "ping" with an empty result, every other method with -32601. A
// request that finds kMaxQueuedReplies answers still waiting ends the session with
// kTooManyRequests: every request in flight fails as Closed with that text.
class JsonRpcPeer {
 public:
  explicit JsonRpcPeer(std::unique_ptr<McpTransport> transport);
  JsonRpcPeer(const JsonRpcPeer&) = delete;
  JsonRpcPeer& operator=(const JsonRpcPeer&) = delete;
  ~JsonRpcPeer();

  [[nodiscard]] tl::expected<void, RpcFailure> start();

  // Sends a request and waits for its answer until `deadline` or `cancel`; a request given up
  // is abandoned, and an answer that comes later is dropped.
  [[nodiscard]] tl::expected<nlohmann::json, RpcFailure> request(
      std::string_view method, const nlohmann::json& params, const platform::Deadline& deadline,
      const platform::CancelFlag* cancel);

  [[nodiscard]] tl::expected<void, RpcFailure> notify(std::string_view method,
                                                      const nlohmann::json& params,
                                                      const platform::Deadline& deadline,
                                                      const platform::CancelFlag* cancel);

  // Ends the connection; pending requests fail as Closed. Idempotent.
  void close();
  [[nodiscard]] bool is_closed() const;
  // Set once the transport has closed, for waits that want to wake when it does.
  [[nodiscard]] const platform::CancelFlag& closed_signal() const { return *closed_; }
  // Why the peer ended the session itself, over what the server did; none while it runs and when
  // it closed otherwise.
  [[nodiscard]] std::optional<std::string> fault() const;

 private:
  struct Slot {
    platform::CancelFlag ready;
    std::mutex mutex;
    std::optional<tl::expected<nlohmann::json, RpcFailure>> outcome;
  };

  void on_message(nlohmann::json message);
  void on_request_failed(const nlohmann::json& id, const TransportError& error);
  void on_closed(const std::string& reason);
  // Ends the session from a transport's callback: the exchanges in flight are abandoned and the
  // requests fail with `reason`; the transport itself is closed later by the session's owner.
  void end_session(std::string_view reason);
  void complete(std::int64_t id, tl::expected<nlohmann::json, RpcFailure> outcome);
  void answer_server();

  std::unique_ptr<McpTransport> transport_;
  std::shared_ptr<platform::CancelFlag> closed_ = std::make_shared<platform::CancelFlag>();

  mutable std::mutex mutex_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;
  std::string closed_reason_;
  std::optional<std::string> fault_;

  // Answers to the server's requests, sent in order by `responder_`.
  std::mutex replies_mutex_;
  std::condition_variable replies_changed_;
  std::deque<nlohmann::json> replies_;
  // Set when the queue overflowed: later requests are dropped unanswered.
  bool flooded_ = false;
  bool stopping_ = false;
  std::thread responder_;
  std::mutex close_mutex_;
  bool ended_ = false;
};

}  // namespace quorvel::mcp_client
