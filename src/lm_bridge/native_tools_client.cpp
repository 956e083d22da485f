/*
 * Sends the provider's native reader and web-search calls. read() and search() build a body from
 * their request type and pass it to zai_tools::post, with an endpoint derived from the base URL.
 * post performs one authorized POST over the client's ConnectionShare, decodes the reply bytes to
 * text and parses them as JSON, mapping each failure into an LlmError.
 */
#include "lm_bridge/native_tools_client.h"

#include <fmt/format.h>

#include "conversation/outside_json.h"
#include "lm_bridge/http_client.h"
#include "lm_bridge/strict_json_document.h"
#include "platform/utf8.h"

namespace quorvel::lm_bridge {
namespace {

// The service's path below the API base, whose trailing "/" characters are dropped.
std::string endpoint_below(std::string_view base, std::string_view service) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/{}", base, service);
}

}  // namespace

ZaiToolsClient::ZaiToolsClient(std::string base_url, std::string api_key,
                               std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      timeout_(timeout),
      share_(std::make_shared<ConnectionShare>()) {}

std::string ZaiToolsClient::reader_endpoint() const {
  return endpoint_below(base_url_, "reader");
}

std::string ZaiToolsClient::search_endpoint() const {
  return endpoint_below(base_url_, "web_search");
}

tl::expected<nlohmann::json, LlmError> ZaiToolsClient::read(
    const ZaiReaderRequest& request, const platform::CancelFlag* cancel) const {
  return zai_tools::post(*this, reader_endpoint(), reader_body(request), cancel);
}

tl::expected<nlohmann::json, LlmError> ZaiToolsClient::search(
    const ZaiSearchRequest& request, const platform::CancelFlag* cancel) const {
  // The constructor never sets defaults_, so its engine and count stay unset and search_body falls
  // back to its own constants.
  return zai_tools::post(*this, search_endpoint(), search_body(request, defaults_), cancel);
}

namespace zai_tools {

std::string reply_text(std::string_view bytes, std::string_view content_type) {
  // A mark is checked before the Content-Type, so it overrides any charset the header names.
  // UTF-16 marks are handed on as an explicit charset.
  if (bytes.starts_with("\xEF\xBB\xBF")) return platform::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) {
    return decode_body_text(bytes.substr(2), "text/plain; charset=UTF-16LE");
  }
  if (bytes.starts_with("\xFE\xFF")) {
    return decode_body_text(bytes.substr(2), "text/plain; charset=UTF-16BE");
  }
  return decode_body_text(bytes, content_type);
}

tl::expected<nlohmann::json, LlmError> post(const ZaiToolsClient& client,
                                            const std::string& endpoint, const nlohmann::json& body,
                                            const platform::CancelFlag* cancel) {
  WebRequest request;
  request.method = WebRequest::Method::Post;
  request.url = endpoint;
  request.headers = {{"Authorization", fmt::format("Bearer {}", client.api_key())},
                     {"Content-Type", "application/json; charset=UTF-8"},
                     {"Accept-Language", "en-US,en"}};
  // The replace handler puts U+FFFD in place of invalid UTF-8 in strings, where dump would
  // otherwise throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = client.timeout();

  auto reply = perform_web_request(request, HeadCheck{}, cancel, &client.connections());
  if (!reply) return tl::unexpected(LlmError::ApiConnection{reply.error().text()});
  // A body over the transfer's limit becomes a connection error rather than a JSON error on
  // truncated text.
  if (reply->body_overflow) {
    return tl::unexpected(
        LlmError::ApiConnection{RequestFailure{RequestFailureKind::Body, endpoint}.text()});
  }
  // The body is decoded before the status check, so a non-2xx error carries readable text as its
  // message.
  const std::string text =
      reply_text(reply->body, first_header(reply->head.headers, "content-type").value_or(""));
  const std::uint16_t status = reply->head.status;
  if (status < 200 || status > 299) {
    return tl::unexpected(LlmError::ApiStatus{status, text, false, std::nullopt});
  }
  // There are two passes. read_json_document checks the text strictly as one document, and
  // parse_outside_json then builds the value with a depth limit.
  auto document = read_json_document(text);
  if (!document) return tl::unexpected(LlmError::Json{std::move(document.error())});
  auto value = conversation::parse_outside_json(text, {.max_depth = kMaxStoredDepth});
  if (!value) {
    // Too deep a nesting gets a fixed message naming the limit, while other parse errors keep the
    // parser's message. Line and column are given as 0.
    std::string why = value.error().kind == conversation::OutsideJsonError::Kind::TooDeep
                          ? fmt::format("nested more than {} levels deep", kMaxStoredDepth)
                          : std::move(value.error().message);
    return tl::unexpected(LlmError::Json{JsonError{std::move(why), 0, 0}});
  }
  return std::move(*value);
}

}  // namespace zai_tools

}  // namespace quorvel::lm_bridge
