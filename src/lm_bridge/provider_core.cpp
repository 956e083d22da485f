#include "lm_bridge/provider_core.h"

#include <fmt/format.h>

#include "lm_bridge/api_error_classifier.h"
#include "lm_bridge/non_streamed.h"
#include "lm_bridge/sse_chunk_stream.h"
#include "lm_bridge/wire_types.h"
#include "platform/log.h"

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

// A non-success response as the classified error, with the header hints.
LlmError failed_response(std::uint16_t status, const HeaderMap& headers, std::string_view body) {
  const bool retry_hint = parse_should_retry(headers);
  const auto retry_after = parse_retry_after(headers);
  if (debug_enabled()) {
    platform::log_message(
        kOpenAiCompatLogTarget, LogLevel::Debug,
        fmt::format("chat request failed status={} body={}", status_display(status), body));
  }
  LlmError error = classify_api_error(status, body, retry_hint);
  if (auto* api_status = std::get_if<LlmError::ApiStatus>(&error.value())) {
    api_status->retry_after = retry_after;
  }
  return error;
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
  request.url = chat_completions_url(core.base_url);
  request.headers = core.default_headers;
  if (core.api_key) {
    // Never logged: only the body and the names above reach the log.
    request.headers.emplace_back("Authorization", "Bearer " + *core.api_key);
  }
  request.body = body_text;

  auto sent = core.http_client->post(std::move(request), cancel);
  if (!sent) {
    if (sent.error().kind == HttpErrorKind::Cancelled) {
      return tl::unexpected(LlmError(LlmError::Cancelled{}));
    }
    return tl::unexpected(LlmError(LlmError::Request{std::move(sent.error())}));
  }
  std::unique_ptr<HttpResponse> response = std::move(*sent);
  const std::uint16_t status = response->status();

  if (stream) {
    if (is_success(status)) {
      return make_sse_chat_stream(std::move(response));
    }
    auto bytes = response->read_all(kMaxBodyBytes);
    if (!bytes && bytes.error().kind == HttpErrorKind::Cancelled) {
      return tl::unexpected(LlmError(LlmError::Cancelled{}));
    }
    std::string text = bytes ? decode_body_text(*bytes, content_type_of(*response)) : std::string();
    return tl::unexpected(failed_response(status, response->headers(), text));
  }

  auto bytes = response->read_all(kMaxBodyBytes);
  if (!bytes) {
    if (bytes.error().kind == HttpErrorKind::Cancelled) {
      return tl::unexpected(LlmError(LlmError::Cancelled{}));
    }
    return tl::unexpected(LlmError(LlmError::Request{std::move(bytes.error())}));
  }
  std::string text = decode_body_text(*bytes, content_type_of(*response));
  if (!is_success(status)) {
    return tl::unexpected(failed_response(status, response->headers(), text));
  }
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

}  // namespace quorvel::lm_bridge
