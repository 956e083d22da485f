#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "mcp_client/mcp_server_config.h"
#include "mcp_client/oauth_error.h"
#include "mcp_client/token_store.h"
#include "platform/time_text.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::mcp_client {

// The form of the token request: grant_type, code, redirect_uri, code_verifier, client_id and,
// when one is configured, client_secret, in this order.
[[nodiscard]] std::string token_request_body(const McpOAuthConfig& oauth, std::string_view code,
                                             std::string_view verifier,
                                             std::string_view redirect_uri);

// The token endpoint's answer read at `now`: a status outside 2xx (a redirect included) is
// AuthorizationFailed "token endpoint returned {status}: {body}" with the body cut short; then
// the body must be JSON with a string "access_token". "token_type" and "refresh_token" are taken
// when strings; "expires_in", when a non-negative integer, gives `expires_at`, unless that lies
// beyond what a time can hold.
[[nodiscard]] tl::expected<OAuthToken, OAuthError> read_token_answer(std::uint16_t status,
                                                                     std::string_view body,
                                                                     platform::UtcTime now);

// POSTs the token request to `token_url` (which must be https unless on loopback) on a client of
// its own that follows no redirect and verifies TLS, within `limit`; setting `cancel` ends it.
[[nodiscard]] tl::expected<OAuthToken, OAuthError> exchange_code(
    const McpOAuthConfig& oauth, std::string_view code, std::string_view verifier,
    std::string_view redirect_uri, std::shared_ptr<platform::CancelFlag> cancel,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quorvel::mcp_client
