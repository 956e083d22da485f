#include "lm_bridge/provider_core.h"

#include <fmt/format.h>

#include "lm_bridge/api_error_classifier.h"
#include "lm_bridge/error_body.h"
#include "lm_bridge/http_head_lines.h"
#include "lm_bridge/non_streamed.h"
#include "lm_bridge/sse_chunk_stream.h"
#include "lm_bridge/wire_types.h"
#include "platform/log.h"
#include "platform/net/url_display.h"
#include "platform/secret_redaction.h"
#include "platform/utf8.h"

namespace quorvel::lm_bridge {
namespace {

using platform::LogLevel;

bool debug_enabled() {
  return platform::log_enabled(kOpenAiCompatLogTarget, LogLevel::Debug);
}

std::string content_type_of(const HttpResponse& response) {
  auto value = first_header(response.headers(), "content-type");
  return value ? std::string(*value) : std::string();
}

// The media type of a Content-Type value, without its parameters: "text/event-stream".
std::string_view media_type_of(std::string_view content_type) {
  return trim_http_space(content_type.substr(0, content_type.find(';')));
}

bool media_type_is(std::string_view media_type, std::string_view expected) {
  return lower_ascii(media_type) == expected;
}

LlmError read_failure(HttpError error) {
  if (error.kind == HttpErrorKind::Cancelled) {
    return LlmError::Cancelled{};
  }
  return LlmError::Request{std::move(error)};
}

// An error text taken from a peer's body, as a message shows it: `body` is the text the
// message came from, `read` the bytes read for it.
void clip_peer_text(std::string& message, std::string_view body, const HttpResponse::Prefix& read) {
  const bool whole_body = message == body;
  message = shown_error_text(message, whole_body ? read.bytes.size() : message.size(),
                             whole_body && read.cut);
}

// A non-success response as the classified error, with the header hints. Only the start of its
// body is read: a page of megabytes says no more than its first lines.
LlmError failed_response(std::uint16_t status, HttpResponse& response) {
  auto read = response.read_prefix(kMaxErrorBodyBytes);
  if (!read && read.error().kind == HttpErrorKind::Cancelled) {
    return LlmError::Cancelled{};
  }
  const HttpResponse::Prefix body = read ? std::move(*read) : HttpResponse::Prefix{};
  // A provider may quote the request's key back; no message may hold it.
  const std::string text =
      platform::redact_secrets(decode_body_text(body.bytes, content_type_of(response)));
  const HeaderMap& headers = response.headers();
  if (debug_enabled()) {
    platform::log_message(
        kOpenAiCompatLogTarget, LogLevel::Debug,
        fmt::format("chat request failed status={} body={}", status_display(status), text));
  }
  LlmError error = classify_api_error(status, text, parse_should_retry(headers));
  if (auto* api_status = std::get_if<LlmError::ApiStatus>(&error.value())) {
    api_status->retry_after = parse_retry_after(headers);
    clip_peer_text(api_status->message, text, body);
  } else if (auto* business = std::get_if<LlmError::ApiBusinessError>(&error.value())) {
    clip_peer_text(business->message, text, body);
  }
  return error;
}

// A whole JSON reply read as the stream of its events.
tl::expected<ChatStream, LlmError> whole_reply(HttpResponse& response) {
  auto bytes = response.read_all(kMaxBodyBytes);
  if (!bytes) {
    return tl::unexpected(read_failure(std::move(bytes.error())));
  }
  std::string text = decode_body_text(*bytes, content_type_of(response));
  if (debug_enabled()) {
    platform::log_message(kOpenAiCompatLogTarget, LogLevel::Debug,
                          fmt::format("chat response received response={}", text));
  }
  auto parsed = parse_openai_response(text);
  if (!parsed) {
    return tl::unexpected(LlmError(LlmError::Json{std::move(parsed.error())}));
  }
  return response_to_events(std::move(*parsed));
}

// A successful answer to a streamed request, read by what it says it is. Servers that ignore
// "stream" answer with one JSON reply; some local ones name no type at all and stream anyway.
// Anything else (a proxy's page, a web server's index) is no reply, and asking again gets the
// same page.
tl::expected<ChatStream, LlmError> streamed_reply(std::unique_ptr<HttpResponse> response,
                                                  std::string_view url) {
  const std::string content_type = content_type_of(*response);
  const std::string_view media_type = media_type_of(content_type);
  if (media_type.empty() || media_type_is(media_type, "text/event-stream")) {
    return make_sse_chat_stream(std::move(response));
  }
  if (media_type_is(media_type, "application/json")) {
    return whole_reply(*response);
  }
  // A header line can be long; a type that is not one of the two needs no more than this.
  constexpr std::size_t kShownTypeBytes = 200;
  return tl::unexpected(LlmError(LlmError::NotEventStream{
      platform::url_for_display(url),
      platform::lossy_utf8(platform::cut_utf8(media_type, kShownTypeBytes))}));
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

tl::expected<ProviderCore, HttpError> ProviderCore::create(std::string name, std::string model,
                                                           std::string base_url,
                                                           std::optional<std::string> api_key,
                                                           std::chrono::milliseconds time_limit) {
  auto client = HttpClient::create(HttpClientOptions{.total_timeout = time_limit});
  if (!client) {
    return tl::unexpected(std::move(client.error()));
  }
  if (api_key) {
    platform::add_secret(*api_key);
  }
  ProviderCore core;
  core.default_headers.emplace_back("Content-Type", "application/json");
  core.name = std::move(name);
  core.model = std::move(model);
  core.base_url = std::move(base_url);
  core.api_key = std::move(api_key);
  core.http_client = std::move(*client);
  return core;
}

std::string url_with_path_suffix(std::string_view url, std::string_view suffix) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t tail = std::min(url.find_first_of("?#", start), url.size());
  std::string_view path = url.substr(0, tail);
  while (path.size() > start && path.ends_with('/')) path.remove_suffix(1);
  std::string joined(path);
  joined += suffix;
  joined += url.substr(tail);
  return joined;
}

std::string chat_completions_url(std::string_view base_url) {
  return url_with_path_suffix(base_url, "/chat/completions");
}

tl::expected<ChatStream, LlmError> send_chat_request(const ProviderCore& core,
                                                     const nlohmann::json& body, bool stream,
                                                     const CancelHandle& cancel) {
  const std::string body_text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (debug_enabled()) {
    platform::log_message(kOpenAiCompatLogTarget, LogLevel::Debug,
                          fmt::format("sending chat request provider={} model={} body={}",
                                      core.name, core.model, body_text));
  }
  HttpRequest request;
  const std::string url = chat_completions_url(core.base_url);
  request.url = url;
  request.headers = core.default_headers;
  if (core.api_key) {
    // Never logged: only the body and the names above reach the log.
    request.headers.emplace_back("Authorization", "Bearer " + *core.api_key);
  }
  request.body = body_text;

  auto sent = core.http_client->post(std::move(request), cancel);
  if (!sent) {
    return tl::unexpected(read_failure(std::move(sent.error())));
  }
  std::unique_ptr<HttpResponse> response = std::move(*sent);
  const std::uint16_t status = response->status();
  if (!is_success(status)) {
    return tl::unexpected(failed_response(status, *response));
  }
  if (stream) {
    return streamed_reply(std::move(response), url);
  }
  return whole_reply(*response);
}

}  // namespace quorvel::lm_bridge
