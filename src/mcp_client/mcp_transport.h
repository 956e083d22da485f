#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>

#include "platform/deadline.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::mcp_client {

// Why a message did not reach the server. `closed` is set when the transport is finished with:
// the session it carried is over.
struct TransportError {
  std::string message;
  bool closed = false;
};

// What a transport hands to its session. The callbacks run on the transport's own threads, one
// message at a time per thread; they must not call back into the transport's close().
struct TransportCallbacks {
  // One JSON-RPC message from the server.
  std::function<void(nlohmann::json message)> on_message;
  // The request with this id will not be answered: its message could not be delivered.
  std::function<void(const nlohmann::json& id, TransportError error)> on_request_failed;
  // The server sent what ends the session over its own doing (a message of more values than any
  // message may hold): the session is over for `reason`. on_closed follows.
  std::function<void(const std::string& reason)> on_fault;
  // The transport is closed for good; called once.
  std::function<void(const std::string& reason)> on_closed;
};

// Carries JSON-RPC messages between the client and one server: a child process's standard
// streams, or streamable HTTP. Messages leave in the order send() is called on one thread; several
// threads may send at once.
class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Starts the reading side. Called once, before the first send().
  [[nodiscard]] virtual tl::expected<void, TransportError> start(TransportCallbacks callbacks) = 0;

  // Hands one message to the server, waiting at most until `deadline` or `cancel`. Success means
  // the server took it; an answer comes through on_message later (or on_request_failed).
  [[nodiscard]] virtual tl::expected<void, TransportError> send(
      const nlohmann::json& message, const platform::Deadline& deadline,
      const platform::CancelFlag* cancel) = 0;

  // Stops waiting for the answer to request `id`: the caller gave up on it.
  virtual void abandon(const nlohmann::json& id) { (void)id; }

  // Ends the connection and its server side (the child process, the HTTP session). Idempotent;
  // returns when every thread of the transport has finished. Never called from a callback.
  virtual void close() = 0;

  // Cheap and without traffic: whether the transport has closed, on its own or by close().
  [[nodiscard]] virtual bool is_closed() const = 0;
};

}  // namespace quorvel::mcp_client
