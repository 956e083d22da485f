#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvel::test_support {

// One scripted answer of the fake provider.
struct ScriptedReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, sent as these pieces in order (each one its own write, so a client sees the
  // splits); empty for an empty body.
  std::vector<std::string> pieces;
  // Waited before the status line is sent: a slow server.
  std::chrono::milliseconds delay_before_head{0};
  // Waited before each piece: a slow body.
  std::chrono::milliseconds delay_before_piece{0};
  // After the last piece, keep the connection open this long before ending the body.
  std::chrono::milliseconds hold_open{0};
  // End the connection after the pieces without finishing the body (a reply cut short).
  bool cut_short = false;
};

// A request the fake provider received.
struct RecordedRequest {
  std::string method;
  std::string path;
  // Header names lower-cased; values as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body parsed as JSON (discarded when it is not JSON).
  nlohmann::json json;

  // The first value of a header (name in lower case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// A chat-completion server on 127.0.0.1 (ephemeral port) that answers every POST ending in
// "/chat/completions" with the next scripted reply, and records each request. With no reply
// left it answers 500 with the body "no scripted reply".
class FakeProvider {
 public:
  FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;
  ~FakeProvider();

  // "http://127.0.0.1:PORT/v1".
  std::string base_url() const;
  int port() const { return port_; }

  void enqueue(ScriptedReply reply);
  std::vector<RecordedRequest> requests() const;
  // Replies not yet served.
  std::size_t pending_replies() const;

  // Called with each request as it arrives (on a server thread), before its reply is served.
  void on_request(std::function<void(const RecordedRequest&)> observer);

 private:
  std::optional<ScriptedReply> take_reply();
  // Sleeps up to `delay`; false when the server is stopping.
  bool pause(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::deque<ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> observer_;
};

// A reply from its JSON form: {"status", "content_type", "headers": {name: value}, "body" (sent
// whole, or in pieces of "piece_size" bytes) or "pieces": [...], "delay_before_head_ms",
// "delay_before_piece_ms", "hold_open_ms", "cut_short"}; every member optional. Fails with a
// message naming the member of the wrong type.
[[nodiscard]] tl::expected<ScriptedReply, std::string> scripted_reply_from_json(
    const nlohmann::json& value);

// A request as one JSON object: {"method", "path", "headers": [[name, value], ...], "body"}.
nlohmann::json recorded_request_to_json(const RecordedRequest& request);

// Builders of chunk payloads (the JSON text after "data: ").
std::string text_chunk(std::string_view text);
std::string reasoning_chunk(std::string_view text);
// A tool-call fragment; absent fields are left out of the delta.
std::string tool_call_chunk(const nlohmann::json& index, std::optional<std::string> id,
                            std::optional<std::string> name, std::optional<std::string> arguments,
                            std::optional<std::string> type = "function");
std::string finish_chunk(std::string_view reason);
std::string usage_chunk(std::uint64_t prompt, std::uint64_t completion, std::uint64_t total);

// An SSE body: "data: <payload>\n\n" per payload, then "data: [DONE]\n\n" when `done`.
std::string sse_body(const std::vector<std::string>& payloads, bool done = true);

// `body` cut into pieces of `size` bytes (the last one shorter).
std::vector<std::string> split_every(std::string_view body, std::size_t size);

// A 200 event-stream reply sending `body` in pieces of `piece_size` bytes (whole when 0).
ScriptedReply sse_reply(std::string body, std::size_t piece_size = 0);

// A whole JSON reply (200 unless given).
ScriptedReply json_reply(const nlohmann::json& body, int status = 200);

// An error reply with a plain body and extra headers.
ScriptedReply error_reply(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace quorvel::test_support
