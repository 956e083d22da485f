#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "mcp_client/mcp_server_config.h"
#include "mcp_client/oauth_error.h"

namespace quorvel::mcp_client {

// "http://127.0.0.1:{port}", with no path and no trailing slash.
[[nodiscard]] std::string loopback_redirect_uri(std::uint16_t port);

// The entry's OAuth scopes split at white space; none without OAuth settings.
[[nodiscard]] std::vector<std::string> oauth_scopes(const McpServerConfig& config);

// Whether `host` (as a URL writes it, IPv6 in brackets) names this machine: "localhost",
// 127.0.0.0/8 or ::1.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Checks an endpoint of the sign-in: an absolute http or https URL, and https unless its host is
// a loopback host, since the code, the verifier and the token travel through it. `setting` names
// the setting in the error ("auth_url", "token_url").
[[nodiscard]] tl::expected<void, OAuthError> check_endpoint_url(std::string_view url,
                                                                std::string_view setting);

// The authorisation request: `auth_url` with response_type, client_id, redirect_uri,
// code_challenge, code_challenge_method "S256", state and (when there are scopes) scope added to
// its query in this order, form-encoded.
[[nodiscard]] tl::expected<std::string, OAuthError> authorization_url(
    std::string_view auth_url, std::string_view client_id, std::string_view redirect_uri,
    std::string_view challenge, std::string_view state, const std::vector<std::string>& scopes);

// The address a stored token is bound to: "scheme://host:port/path" of an absolute http or https
// URL, scheme and host in lower case and the port always written, without user info, query or
// fragment; none when the text is not such a URL.
[[nodiscard]] std::optional<std::string> token_binding_url(std::string_view url);

}  // namespace quorvel::mcp_client
