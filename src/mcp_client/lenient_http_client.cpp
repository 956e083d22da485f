/*
 * Sends the streamable-HTTP transport's POST, GET and DELETE requests through a shared
 * lm_bridge::HttpClient and turns each response into a result or an HttpExchangeError. Every
 * request carries the bearer token through add_authorization. post_message classifies each answer
 * by status, then by Content-Type. get_stream and delete_session apply narrower rules of the same
 * kind. The one leniency is applied after classification in post_message: a notification whose
 * answer had no Content-Type is turned back into an acceptance.
 */
#include "mcp_client/lenient_http_client.h"

#include <fmt/format.h>

#include "lm_bridge/llm_error.h"
#include "mcp_client/json_rpc.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::mcp_client {
namespace {

// The target that the default log filter silences, as it does the transport's own lines.
constexpr std::string_view kTransportTarget = "mcp_client::streamable_http";
constexpr std::string_view kLenientTarget = "mcp_client::lenient_http";

// Sent on POST and GET so the server may answer with either an event stream or a single JSON body;
// both are handled below.
constexpr std::string_view kAccept = "text/event-stream, application/json";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// Errors from the HTTP client carry status 0; unreachable is set only when the client reports a
// connection failure.
HttpExchangeError client_error(const lm_bridge::HttpError& error) {
  return {HttpExchangeError::Kind::Client, error.message, 0, error.is_connect()};
}

HttpExchangeError status_error(std::uint16_t status) {
  return {HttpExchangeError::Kind::Client,
          fmt::format("HTTP status {}", lm_bridge::status_display(status)), status, false};
}

// Copies the first value of the named header so it outlives the response, which post_message may
// move away; an absent header gives nullopt.
std::optional<std::string> header(const lm_bridge::HttpResponse& response, std::string_view name) {
  auto value = lm_bridge::first_header(response.headers(), name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// A plain, case-sensitive prefix test: a missing header never matches, and parameters after the
// type pass, so "application/json; charset=utf-8" counts as JSON.
bool starts_with_bytes(const std::optional<std::string>& value, std::string_view prefix) {
  return value && value->starts_with(prefix);
}

}  // namespace

std::string HttpExchangeError::display() const {
  switch (kind) {
    case Kind::Client:
      return fmt::format("Client error: {}", detail.value_or(""));
    case Kind::AuthRequired:
      // The status goes into the text: whether a failed connection was a refusal of the client
      // is told from the text alone.
      return "Auth required (401 Unauthorized)";
    case Kind::UnexpectedResponse:
      return fmt::format("unexpected server response: {}", detail.value_or(""));
    case Kind::UnexpectedContentType:
      return fmt::format("Unexpected content type: {}", detail.value_or("(none)"));
    case Kind::NoEventStream:
      break;
  }
  return "Server does not support SSE";
}

bool usable_header_text(std::string_view value) {
  for (const unsigned char c : value) {
    // Only tab and bytes 0x20 to 0x7E pass, so "a\tb" is usable and "a\r\nb" or any non-ASCII byte
    // is not; empty text passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

LenientHttpClient::LenientHttpClient(std::shared_ptr<lm_bridge::HttpClient> http, std::string url,
                                     std::optional<std::string> token,
                                     std::chrono::milliseconds idle_timeout,
                                     std::chrono::milliseconds delete_timeout)
    : http_(std::move(http)),
      url_(std::move(url)),
      token_(std::move(token)),
      idle_timeout_(idle_timeout),
      delete_timeout_(delete_timeout) {}

void LenientHttpClient::add_authorization(lm_bridge::HeaderList& headers) const {
  // An empty token would send "Bearer " to a server that asked for nothing.
  if (token_ && !token_->empty()) headers.emplace_back("Authorization", "Bearer " + *token_);
}

tl::expected<PostAnswer, HttpExchangeError> LenientHttpClient::post_message(
    const nlohmann::json& message, const std::optional<std::string>& session_id,
    std::optional<std::chrono::milliseconds> total_timeout,
    std::shared_ptr<platform::CancelFlag> cancel) const {
  lm_bridge::HttpRequest request;
  request.url = url_;
  request.method = lm_bridge::HttpMethod::Post;
  request.headers.emplace_back("Accept", kAccept);
  add_authorization(request.headers);
  if (session_id) request.headers.emplace_back(kSessionHeader, *session_id);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json_rpc::write(message);
  // A caller's remaining wait bounds the whole exchange; without one, only silence longer than
  // idle_timeout_ ends it.
  if (total_timeout) {
    request.total_timeout = *total_timeout;
  } else {
    request.idle_timeout = idle_timeout_;
  }

  auto answer = [&]() -> tl::expected<PostAnswer, HttpExchangeError> {
    auto sent = http_->send(std::move(request), cancel);
    if (!sent) return tl::unexpected(client_error(sent.error()));
    auto& response = *sent;
    const std::uint16_t status = response->status();
    // A 401 becomes AuthRequired only with a WWW-Authenticate value of usable text; a 401 without
    // one falls through to the plain status error.
    if (status == 401) {
      if (auto challenge = lm_bridge::first_header(response->headers(), "www-authenticate")) {
        if (!usable_header_text(*challenge)) {
          return tl::unexpected(HttpExchangeError{HttpExchangeError::Kind::UnexpectedResponse,
                                                  "invalid www-authenticate header value", status,
                                                  false});
        }
        return tl::unexpected(HttpExchangeError{HttpExchangeError::Kind::AuthRequired,
                                                std::string(*challenge), status, false});
      }
    }
    if (status >= 400 && status <= 599) return tl::unexpected(status_error(status));
    // These answers are returned before the session id header is read, so a session id offered
    // with a 202 or 204 is not kept.
    if (status == 202 || status == 204) return PostAnswer{};

    PostAnswer out;
    // A session id that is not usable header text is dropped rather than failing the exchange,
    // since it would be sent back as a request header.
    if (auto id = header(*response, "mcp-session-id"); id && usable_header_text(*id)) {
      out.session_id = std::move(id);
    }
    const auto content_type = header(*response, "content-type");
    if (starts_with_bytes(content_type, "text/event-stream")) {
      out.kind = PostAnswer::Kind::EventStream;
      out.stream = std::move(response);
      return out;
    }
    if (starts_with_bytes(content_type, "application/json")) {
      auto body = response->read_all(lm_bridge::kMaxBodyBytes);
      if (!body) return tl::unexpected(client_error(body.error()));
      // The cancel flag is passed to the parser; a parse failure keeps the status of the otherwise
      // successful answer.
      auto parsed = json_rpc::parse(*body, cancel.get());
      if (!parsed) {
        return tl::unexpected(HttpExchangeError{
            HttpExchangeError::Kind::Client,
            fmt::format("error decoding response body: {}", parsed.error().text), status, false});
      }
      out.kind = PostAnswer::Kind::Json;
      out.message = std::move(*parsed);
      return out;
    }
    // Logged under the transport's target, so the default filter hides it along with the
    // transport's own lines; an absent header is written as None.
    platform::log_error(kTransportTarget, "unexpected content type: {}",
                        content_type ? fmt::format("Some({:?})", *content_type) : "None");
    std::optional<std::string> shown;
    // detail stays empty when there was no Content-Type header, and the notification fallback
    // below relies on exactly that.
    if (content_type) shown = platform::lossy_utf8(*content_type);
    return tl::unexpected(HttpExchangeError{HttpExchangeError::Kind::UnexpectedContentType,
                                            std::move(shown), status, false});
  }();

  // Only the no-Content-Type case qualifies; a present but foreign type stays an error. Example: a
  // 200 with no Content-Type answering a notification becomes Accepted, while the same answer to a
  // request stays UnexpectedContentType.
  if (!answer && answer.error().kind == HttpExchangeError::Kind::UnexpectedContentType &&
      !answer.error().detail && json_rpc::is_notification(message)) {
    platform::log_debug(kLenientTarget,
                        "server acknowledged a notification with a bodyless 2xx and no "
                        "Content-Type; treating it as 202 Accepted");
    return PostAnswer{};
  }
  return answer;
}

tl::expected<std::unique_ptr<lm_bridge::HttpResponse>, HttpExchangeError>
LenientHttpClient::get_stream(const std::string& session_id,
                              const std::optional<std::string>& last_event_id,
                              std::shared_ptr<platform::CancelFlag> cancel) const {
  lm_bridge::HttpRequest request;
  request.url = url_;
  request.method = lm_bridge::HttpMethod::Get;
  request.headers.emplace_back("Accept", kAccept);
  request.headers.emplace_back(kSessionHeader, session_id);
  if (last_event_id) request.headers.emplace_back("Last-Event-Id", *last_event_id);
  add_authorization(request.headers);
  request.idle_timeout = idle_timeout_;

  auto sent = http_->send(std::move(request), std::move(cancel));
  if (!sent) return tl::unexpected(client_error(sent.error()));
  auto& response = *sent;
  const std::uint16_t status = response->status();
  // 405 is checked before the general 400-599 rule, so it becomes NoEventStream instead of a
  // Client error.
  if (status == 405) {
    return tl::unexpected(
        HttpExchangeError{HttpExchangeError::Kind::NoEventStream, std::nullopt, status, false});
  }
  if (status >= 400 && status <= 599) return tl::unexpected(status_error(status));
  const auto content_type = header(*response, "content-type");
  if (starts_with_bytes(content_type, "text/event-stream") ||
      starts_with_bytes(content_type, "application/json")) {
    return std::move(response);
  }
  std::optional<std::string> shown;
  if (content_type) shown = platform::lossy_utf8(*content_type);
  return tl::unexpected(HttpExchangeError{HttpExchangeError::Kind::UnexpectedContentType,
                                          std::move(shown), status, false});
}

tl::expected<void, HttpExchangeError> LenientHttpClient::delete_session(
    const std::string& session_id) const {
  lm_bridge::HttpRequest request;
  request.url = url_;
  request.method = lm_bridge::HttpMethod::Delete;
  add_authorization(request.headers);
  request.headers.emplace_back(kSessionHeader, session_id);
  // DELETE has a fixed total time limit and is sent with no cancel flag.
  request.total_timeout = delete_timeout_;

  auto sent = http_->send(std::move(request), nullptr);
  if (!sent) return tl::unexpected(client_error(sent.error()));
  const std::uint16_t status = (*sent)->status();
  // A 405 counts as success with only a debug line, and the response body is never read.
  if (status == 405) {
    platform::log_debug(kLenientTarget, "this server doesn't support deleting session");
    return {};
  }
  if (status >= 400 && status <= 599) return tl::unexpected(status_error(status));
  return {};
}

}  // namespace quorvel::mcp_client
