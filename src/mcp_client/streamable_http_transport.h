#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client/connect_options.h"
#include "mcp_client/lenient_http_client.h"
#include "mcp_client/mcp_transport.h"
#include "platform/cancel_flag.h"

namespace quorvel::mcp_client {

// A remote server over streamable HTTP: every message goes out as one POST, whose answer is
// nothing (accepted), one JSON message, or an event stream that may carry the server's own
// requests before the answer. The session id that the answer to `initialize` carries goes with
// every later request; once the session is initialised the server's general event stream is kept
// open by GET and reopened where it broke off; closing ends the session by DELETE.
//
// A server that can no longer be reached, or that no longer knows the session (404), closes the
// transport: the session is over and the supervisor starts a new one. A message of more values
// than any message may hold fails what it answers: a JSON answer fails its request, an event
// closes its stream (an answer's stream fails its request; the general stream is given up after
// three such in a row).
class StreamableHttpTransport final : public McpTransport {
 public:
  [[nodiscard]] static tl::expected<std::unique_ptr<StreamableHttpTransport>, TransportError>
  create(std::string url, std::optional<std::string> token, const ConnectOptions& options);

  ~StreamableHttpTransport() override;

  [[nodiscard]] tl::expected<void, TransportError> start(TransportCallbacks callbacks) override;
  [[nodiscard]] tl::expected<void, TransportError> send(
      const nlohmann::json& message, const platform::Deadline& deadline,
      const platform::CancelFlag* cancel) override;
  void abandon(const nlohmann::json& id) override;
  void close() override;
  [[nodiscard]] bool is_closed() const override { return closed_.load(); }

 private:
  StreamableHttpTransport(LenientHttpClient client, const ConnectOptions& options);

  // Runs `task` on a thread of the transport, joined at close; false once the transport closed.
  [[nodiscard]] bool spawn(std::function<void()> task);
  void read_answer_stream(nlohmann::json request_id, std::unique_ptr<lm_bridge::HttpResponse> body);
  void keep_event_stream();
  // Why an event stream ended before its body did.
  struct StreamBreak {
    std::string why;
    // It carried an event of more values than a message may hold, and was closed for it.
    bool refused = false;
  };
  // Reads server-sent events and hands their messages on; the result says how the body ended.
  tl::expected<void, StreamBreak> read_events(lm_bridge::HttpResponse& body,
                                              std::optional<std::string>* last_event_id);
  void deliver(nlohmann::json value);
  void finish(const std::string& reason);
  void note_session(const std::optional<std::string>& id);
  [[nodiscard]] std::optional<std::string> session() const;

  LenientHttpClient client_;
  ConnectOptions options_;
  TransportCallbacks callbacks_;
  // Set when the transport closes; every exchange in flight watches it.
  std::shared_ptr<platform::CancelFlag> stop_ = std::make_shared<platform::CancelFlag>();
  std::atomic<bool> closed_{false};
  std::atomic<bool> reported_{false};
  std::atomic<bool> event_stream_started_{false};

  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;
  // The flags of the exchanges of requests still waiting for their answers, by request id.
  std::map<std::string, std::shared_ptr<platform::CancelFlag>> in_flight_;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
  std::mutex close_mutex_;
  bool ended_ = false;
};

}  // namespace quorvel::mcp_client
