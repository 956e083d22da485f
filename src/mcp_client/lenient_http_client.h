#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "lm_bridge/http_client.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::mcp_client {

// A failure of one HTTP exchange of the streamable-HTTP transport, by the kinds its text tells:
//   Client                 "Client error: {}" (connection, time-out, status 400-599, bad body)
//   AuthRequired           "Auth required (401 Unauthorized)" (a 401 with a usable
//                          WWW-Authenticate value)
//   UnexpectedResponse     "unexpected server response: {}"
//   UnexpectedContentType  "Unexpected content type: {}" (the value, or "(none)")
//   NoEventStream          "Server does not support SSE"
struct HttpExchangeError {
  enum class Kind : std::uint8_t {
    Client,
    AuthRequired,
    UnexpectedResponse,
    UnexpectedContentType,
    NoEventStream
  };
  Kind kind = Kind::Client;
  // Client: the HTTP client's text; AuthRequired: the header value; UnexpectedResponse: the
  // reason; UnexpectedContentType: the header value when there was one.
  std::optional<std::string> detail;
  // The answer's status, when there was an answer.
  std::uint16_t status = 0;
  // No connection could be made: the server is not there.
  bool unreachable = false;

  [[nodiscard]] std::string display() const;
};

// The answer to one POST.
struct PostAnswer {
  enum class Kind : std::uint8_t { Accepted, Json, EventStream };
  Kind kind = Kind::Accepted;
  // Json: the server's message (or batch).
  nlohmann::json message;
  // EventStream: the response, its body unread.
  std::unique_ptr<lm_bridge::HttpResponse> stream;
  // The "Mcp-Session-Id" the answer carried, when usable as text.
  std::optional<std::string> session_id;
};

// The three HTTP operations of the streamable-HTTP transport: one JSON-RPC message per POST with
// its answer classified, the server's event stream by GET, the end of a session by DELETE. Strict
// in every respect but one: a notification answered with a success status and no Content-Type
// is taken as accepted, as some servers acknowledge notifications that way.
//
// Redirects are never followed, so a session id or a bearer token cannot reach another origin.
// An empty token sends no Authorization header. Copies share one connection pool.
class LenientHttpClient {
 public:
  LenientHttpClient(std::shared_ptr<lm_bridge::HttpClient> http, std::string url,
                    std::optional<std::string> token, std::chrono::milliseconds idle_timeout,
                    std::chrono::milliseconds delete_timeout);

  // `total_timeout`: the time the caller still waits for this message's answer; none bounds the
  // exchange by the idle limit instead.
  [[nodiscard]] tl::expected<PostAnswer, HttpExchangeError> post_message(
      const nlohmann::json& message, const std::optional<std::string>& session_id,
      std::optional<std::chrono::milliseconds> total_timeout,
      std::shared_ptr<platform::CancelFlag> cancel) const;

  // The response of the event stream, body unread.
  [[nodiscard]] tl::expected<std::unique_ptr<lm_bridge::HttpResponse>, HttpExchangeError>
  get_stream(const std::string& session_id, const std::optional<std::string>& last_event_id,
             std::shared_ptr<platform::CancelFlag> cancel) const;

  [[nodiscard]] tl::expected<void, HttpExchangeError> delete_session(
      const std::string& session_id) const;

 private:
  void add_authorization(lm_bridge::HeaderList& headers) const;

  std::shared_ptr<lm_bridge::HttpClient> http_;
  std::string url_;
  std::optional<std::string> token_;
  std::chrono::milliseconds idle_timeout_;
  std::chrono::milliseconds delete_timeout_;
};

// Whether every byte of a header value is a tab or printable ASCII.
[[nodiscard]] bool usable_header_text(std::string_view value);

}  // namespace quorvel::mcp_client
