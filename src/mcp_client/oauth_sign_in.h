#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "mcp_client/callback_listener.h"
#include "mcp_client/mcp_server_config.h"
#include "mcp_client/oauth_error.h"
#include "mcp_client/token_store.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::mcp_client {

// The limits of a sign-in; tests shorten them.
struct SignInSettings {
  // From the start of the sign-in to the browser's redirect: the user's time to sign in.
  std::chrono::milliseconds wait_limit{300'000};
  std::chrono::milliseconds token_request_limit{30'000};
  CallbackListenerOptions listener;
};

// The browser sign-in of a server with OAuth settings (authorisation code with PKCE S256 and a
// loopback redirect): checks both endpoints, listens on 127.0.0.1:redirect_port, hands the
// authorisation URL to `publish` for the user to open, waits for the redirect and exchanges the
// code for a token. New verifier, state and listener every time. Setting `shutdown` ends it.
[[nodiscard]] tl::expected<OAuthToken, OAuthError> sign_in(
    const McpServerConfig& config, const std::function<void(const std::string& url)>& publish,
    const std::shared_ptr<platform::CancelFlag>& shutdown, const SignInSettings& settings = {});

}  // namespace quorvel::mcp_client
