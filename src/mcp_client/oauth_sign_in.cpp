/*
 * Runs one OAuth authorization-code sign-in with PKCE for a server. It checks both endpoint URLs
 * and makes the proof key, the state and the loopback redirect address. It then opens the callback
 * listener, publishes the authorization URL, waits for the code and exchanges the code for a
 * token. The setup time and the wait share one time limit counted from the start. The shared
 * shutdown flag is handed both to the wait and to the exchange.
 */
#include "mcp_client/oauth_sign_in.h"

#include "mcp_client/oauth_urls.h"
#include "mcp_client/pkce.h"
#include "mcp_client/token_exchange.h"
#include "platform/cancel_flag.h"
#include "platform/random_source.h"

namespace quorvel::mcp_client {

tl::expected<OAuthToken, OAuthError> sign_in(
    const McpServerConfig& config, const std::function<void(const std::string& url)>& publish,
    const std::shared_ptr<platform::CancelFlag>& shutdown, const SignInSettings& settings) {
  if (!config.oauth) return tl::unexpected(OAuthError::url("the server has no OAuth settings"));
  const McpOAuthConfig& oauth = *config.oauth;
  // The clock starts before the checks, so the time spent on setup is charged against wait_limit.
  const auto started = std::chrono::steady_clock::now();
  for (const auto& [url, setting] :
       {std::pair{&oauth.auth_url, "auth_url"}, std::pair{&oauth.token_url, "token_url"}}) {
    // The first unusable endpoint ends the sign-in with its error, and auth_url is checked before
    // token_url.
    if (auto usable = check_endpoint_url(*url, setting); !usable) {
      return tl::unexpected(std::move(usable.error()));
    }
  }

  const auto pkce = pkce_pair(platform::system_random());
  if (!pkce) {
    return tl::unexpected(OAuthError::io("no SHA-256 for the proof key: the crypto library is missing"));
  }
  const std::string state = random_state(platform::system_random());
  const std::string redirect_uri = loopback_redirect_uri(oauth.redirect_port);
  auto url = authorization_url(oauth.auth_url, oauth.client_id, redirect_uri, pkce->challenge, state,
                               oauth_scopes(config));
  if (!url) return tl::unexpected(std::move(url.error()));

  // Listening before the address is shown, so a quick browser never finds the port closed.
  auto listener = CallbackListener::open(oauth.redirect_port, settings.listener);
  if (!listener) return tl::unexpected(std::move(listener.error()));
  publish(*url);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // The wait gets what is left of wait_limit. With a 120 s limit and 2 s spent on setup, it waits
  // at most 118 s.
  auto code = listener->wait(state, *shutdown, settings.wait_limit - spent);
  if (!code) return tl::unexpected(std::move(code.error()));
  // The verifier and the same redirect URI go to the exchange, and the exchange has its own time
  // limit apart from the wait's.
  return exchange_code(oauth, *code, pkce->verifier, redirect_uri, shutdown,
                       settings.token_request_limit);
}

}  // namespace quorvel::mcp_client
