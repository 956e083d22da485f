/*
 * Checks a key by asking the endpoint's model listing once and mapping the HTTP status to a
 * KeyCheck; verify_key is the default KeyVerifier that the set-up calls.
 */
#include "cli/setup/key_check.h"

#include <fmt/format.h>

#include "cli/base/endpoint_url.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/provider_core.h"
#include "lm_bridge/web_transfer.h"

namespace quorvel::cli::onboarding {

KeyCheck verify_key(std::string_view base_url, std::string_view key) {
  lm_bridge::WebRequest request;
  request.method = lm_bridge::WebRequest::Method::Get;
  request.url = lm_bridge::url_with_path_suffix(base_url, "/models");
  if (!key.empty()) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  request.timeout = std::chrono::seconds(20);
  // A redirect could carry the key to a host the user never named.
  request.follow_redirects = false;

  auto reply = lm_bridge::perform_web_request(
      request, [](const lm_bridge::WebHead&) { return false; }, nullptr);
  // The failure's URL is set to the display form of the request's URL, so the reason shown cannot
  // hold the URL's user info.
  if (!reply) {
    lm_bridge::RequestFailure failure = reply.error();
    failure.url = url_for_display(request.url);
    return {KeyCheck::Kind::Unreachable, failure.text()};
  }
  const std::uint16_t status = reply->head.status;
  if (status >= 200 && status <= 299) return {KeyCheck::Kind::Accepted, {}};
  if (status == 401 || status == 403) return {KeyCheck::Kind::Rejected, {}};
  std::string reason = fmt::format("HTTP {}", lm_bridge::status_display(status));
  // Example: 404 gives Unchecked with reason "HTTP 404 …", while 500 or a redirect status, which
  // is not followed, gives Unreachable.
  if (status == 404) return {KeyCheck::Kind::Unchecked, std::move(reason)};
  return {KeyCheck::Kind::Unreachable, std::move(reason)};
}

}  // namespace quorvel::cli::onboarding
