/*
 * Builds an OAuth authorization-code token request, sends it and reads the answer into an
 * OAuthToken. exchange_code checks the token URL and makes a client of its own bounded by the
 * given limit. It POSTs the form from token_request_body, reads at most kMaxAnswerBytes of the
 * reply and decodes the text by its content type. It then hands the status and text to
 * read_token_answer with the current time. read_token_answer rejects a non-2xx status before
 * parsing anything, then requires a JSON object with a string access_token; the other members are
 * optional, and a malformed one is dropped rather than failing the answer.
 */
#include "mcp_client/token_exchange.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "conversation/outside_json.h"
#include "lm_bridge/http_client.h"
#include "mcp_client/oauth_urls.h"
#include "platform/net/form_urlencode.h"
#include "platform/secret_redaction.h"

namespace quorvel::mcp_client {
namespace {

// A token answer is a few hundred bytes; an error page may be larger, and only its start is
// shown.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;

// Puts '&' before every field but the first, and percent-encodes only the value, since the keys
// passed here are fixed names. On an empty body the first call writes
// "grant_type=authorization_code" and the next one appends "&code=..." after it.
void add_field(std::string& body, std::string_view key, std::string_view value) {
  if (!body.empty()) body += '&';
  body += key;
  body += '=';
  body += platform::net::form_urlencode(value);
}

// Gives none when the key is absent or is not a string, so a numeric or null token_type is dropped
// instead of failing the whole answer.
std::optional<std::string> token_string_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only an integer expires_in counts; a float, a string or a negative value gives no expiry. For
// example, expires_in 3600 read at now gives now plus one hour.
std::optional<platform::UtcTime> expiry(const nlohmann::json& object, platform::UtcTime now) {
  auto found = object.find("expires_in");
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  std::uint64_t seconds = 0;
  if (found->is_number_unsigned()) {
    seconds = found->get<std::uint64_t>();
  } else if (const auto value = found->get<std::int64_t>(); value >= 0) {
    seconds = static_cast<std::uint64_t>(value);
  } else {
    return std::nullopt;
  }
  // Past the range of a time the expiry cannot be written down: the token then simply has none.
  const std::int64_t base = platform::to_unix_seconds(now);
  // Seconds are compared with the room left between base and the int64 maximum, so the sum formed
  // below cannot overflow.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - base)) {
    return std::nullopt;
  }
  // A sum that fits in int64 may still lie outside what a time can represent; when
  // from_unix_seconds fails, the token again gets no expiry.
  if (!platform::from_unix_seconds(base + static_cast<std::int64_t>(seconds))) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

std::string token_request_body(const McpOAuthConfig& oauth, std::string_view code,
                               std::string_view verifier, std::string_view redirect_uri) {
  std::string body;
  add_field(body, "grant_type", "authorization_code");
  add_field(body, "code", code);
  add_field(body, "redirect_uri", redirect_uri);
  add_field(body, "code_verifier", verifier);
  add_field(body, "client_id", oauth.client_id);
  if (oauth.client_secret) {
    // Sent in the body, not a header: made a secret here, in case the endpoint quotes it back.
    platform::add_secret(*oauth.client_secret);
    add_field(body, "client_secret", *oauth.client_secret);
  }
  return body;
}

tl::expected<OAuthToken, OAuthError> read_token_answer(std::uint16_t status, std::string_view body,
                                                       platform::UtcTime now) {
  // The status is judged first, so a redirect or an error page is reported with its shortened body
  // and is never parsed as a token.
  if (status < 200 || status > 299) {
    return tl::unexpected(OAuthError::authorization_failed(
        fmt::format("token endpoint returned {}: {}", lm_bridge::status_display(status),
                    short_peer_text(body))));
  }
  auto parsed = conversation::parse_outside_json(body);
  if (!parsed) {
    return tl::unexpected(OAuthError::json("the token endpoint's answer is not JSON"));
  }
  nlohmann::json& answer = *parsed;
  OAuthToken token;
  // is_object and contains are checked before the non-const operator[] is used, so that operator[]
  // reads the member and never inserts one.
  if (!answer.is_object() || !answer.contains("access_token") ||
      !answer["access_token"].is_string()) {
    return tl::unexpected(OAuthError::authorization_failed("missing access_token"));
  }
  token.access_token = answer["access_token"].get<std::string>();
  token.token_type = token_string_member(answer, "token_type");
  token.refresh_token = token_string_member(answer, "refresh_token");
  token.expires_at = expiry(answer, now);
  return token;
}

tl::expected<OAuthToken, OAuthError> exchange_code(const McpOAuthConfig& oauth,
                                                   std::string_view code, std::string_view verifier,
                                                   std::string_view redirect_uri,
                                                   std::shared_ptr<platform::CancelFlag> cancel,
                                                   std::chrono::milliseconds limit) {
  if (auto usable = check_endpoint_url(oauth.token_url, "token_url"); !usable) {
    return tl::unexpected(std::move(usable.error()));
  }
  lm_bridge::HttpClientOptions options;
  options.total_timeout = limit;
  auto client = lm_bridge::HttpClient::create(options);
  if (!client) return tl::unexpected(OAuthError::network(client.error().message));
  lm_bridge::HttpRequest request;
  request.url = oauth.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = token_request_body(oauth, code, verifier, redirect_uri);
  // Setting cancel ends the POST, and a failure to connect or send is reported as a network error,
  // not as an authorization failure.
  auto response = (*client)->post(std::move(request), std::move(cancel));
  if (!response) return tl::unexpected(OAuthError::network(response.error().message));
  // Reading is capped at kMaxAnswerBytes, and a failed read is also reported as a network error.
  auto bytes = (*response)->read_all(kMaxAnswerBytes);
  if (!bytes) return tl::unexpected(OAuthError::network(bytes.error().message));
  const std::string content_type(
      lm_bridge::first_header((*response)->headers(), "content-type").value_or(""));
  // The body is decoded by its declared content type; a missing header counts as an empty one.
  const std::string text = lm_bridge::decode_body_text(*bytes, content_type);
  // The time is taken once the reply has been read, so expires_in counts from receipt.
  return read_token_answer(
      (*response)->status(), text,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace quorvel::mcp_client
