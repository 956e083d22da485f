/*
 * Builds and checks the URLs of the OAuth browser sign-in. Every URL first goes through
 * parse_web_url, which accepts only http or https with a non-empty host. check_endpoint_url then
 * requires https unless the host is loopback. authorization_url appends the form-encoded request
 * pairs to the endpoint's own query. token_binding_url reduces a server URL to the address a
 * stored token is tied to.
 */
#include "mcp_client/oauth_urls.h"

#include <fmt/format.h>

#include "agent_core/tools/builtin/web_url.h"
#include "lm_bridge/http_head_lines.h"
#include "platform/net/address_guard.h"
#include "platform/net/form_urlencode.h"

namespace quorvel::mcp_client {
namespace {

// The same six characters that isspace accepts in the C locale, without depending on the current
// locale or on whether char is signed.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A parser failure keeps its own text, wrapped as a URL error; a parsed URL with another scheme or
// no host is refused here as well.
tl::expected<agent_core::WebUrl, OAuthError> parse_web_url(std::string_view url) {
  auto parsed = agent_core::WebUrl::parse(url);
  if (!parsed) return tl::unexpected(OAuthError::url(std::move(parsed.error())));
  const std::string scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") {
    return tl::unexpected(OAuthError::url(fmt::format("unsupported scheme '{}'", scheme)));
  }
  if (parsed->host().empty()) return tl::unexpected(OAuthError::url("empty host"));
  return std::move(*parsed);
}

// Only the value is encoded, since every key passed in is a fixed literal; '&' goes before every
// pair but the first.
void add_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += key;
  query += '=';
  query += platform::net::form_urlencode(value);
}

}  // namespace

std::string loopback_redirect_uri(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// Runs of blanks, and blanks at either end, give no empty scopes: "read  write\n" yields "read"
// and "write".
std::vector<std::string> oauth_scopes(const McpServerConfig& config) {
  std::vector<std::string> scopes;
  if (!config.oauth) return scopes;
  std::string current;
  for (const char c : config.oauth->scopes) {
    if (!is_blank(c)) {
      current += c;
    } else if (!current.empty()) {
      scopes.push_back(std::exchange(current, {}));
    }
  }
  if (!current.empty()) scopes.push_back(std::move(current));
  return scopes;
}

bool is_loopback_host(std::string_view host) {
  if (lm_bridge::lower_ascii(host) == "localhost") return true;
  // Brackets are stripped only as a pair, so "[::1]" is parsed as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto address = platform::net::parse_ip_address(host);
  if (!address) return false;
  if (address->family == platform::net::IpAddress::Family::V4) return address->bytes[0] == 127;
  // For IPv6 only ::1 counts: fifteen zero bytes followed by 1.
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  return address->bytes == loopback;
}

tl::expected<void, OAuthError> check_endpoint_url(std::string_view url, std::string_view setting) {
  auto parsed = parse_web_url(url);
  if (!parsed) {
    return tl::unexpected(
        OAuthError::url(fmt::format("{} is not a usable URL: {}", setting, parsed.error().detail)));
  }
  if (parsed->scheme() != "https" && !is_loopback_host(parsed->host())) {
    return tl::unexpected(OAuthError::url(
        fmt::format("{} must use https unless its host is this machine (loopback)", setting)));
  }
  return {};
}

tl::expected<std::string, OAuthError> authorization_url(
    std::string_view auth_url, std::string_view client_id, std::string_view redirect_uri,
    std::string_view challenge, std::string_view state, const std::vector<std::string>& scopes) {
  auto parsed = parse_web_url(auth_url);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  std::string pairs;
  add_pair(pairs, "response_type", "code");
  add_pair(pairs, "client_id", client_id);
  add_pair(pairs, "redirect_uri", redirect_uri);
  add_pair(pairs, "code_challenge", challenge);
  add_pair(pairs, "code_challenge_method", "S256");
  add_pair(pairs, "state", state);
  // The scopes become a single space-separated value, which add_pair then encodes as a whole.
  if (!scopes.empty()) {
    std::string joined;
    for (const auto& scope : scopes) {
      if (!joined.empty()) joined += ' ';
      joined += scope;
    }
    add_pair(pairs, "scope", joined);
  }
  // Joined as text: the URL parser would rewrite the escapes of the pairs.
  std::string text = parsed->text();
  const std::size_t fragment = std::min(text.find('#'), text.size());
  const std::size_t query = text.find('?');
  const bool has_query = query < fragment;
  const bool query_empty = has_query && query + 1 == fragment;
  text.insert(fragment, (has_query ? (query_empty ? "" : "&") : "?") + pairs);
  return text;
}

std::optional<std::string> token_binding_url(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  // The explicit port is preferred, then the scheme's default; if neither exists, 0 is written.
  const auto port = parsed->explicit_port() ? parsed->explicit_port() : parsed->default_port();
  return fmt::format("{}://{}:{}{}", parsed->scheme(), parsed->host(), port.value_or(0),
                     parsed->path());
}

}  // namespace quorvel::mcp_client
