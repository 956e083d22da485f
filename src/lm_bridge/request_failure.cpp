/*
 * Sorts curl failure codes into request failure kinds and turns a kind, and a failure's URL, into
 * the fixed words that users are shown.
 */
#include "lm_bridge/request_failure.h"

#include <curl/curl.h>
#include <fmt/format.h>

namespace quorvel::lm_bridge {

std::string_view request_failure_kind_text(RequestFailureKind kind) {
  switch (kind) {
    case RequestFailureKind::Builder:
      return "builder error";
    case RequestFailureKind::Send:
      return "error sending request";
    case RequestFailureKind::Redirect:
      return "error following redirect";
    case RequestFailureKind::Body:
      return "request or response body error";
    case RequestFailureKind::Decode:
      return "error decoding response body";
    case RequestFailureKind::Upgrade:
      return "error upgrading connection";
  }
  // Reached only for a value outside the enum's named members, which then reads as a send error.
  return "error sending request";
}

std::string RequestFailure::text() const {
  if (url.empty()) return std::string(request_failure_kind_text(kind));
  return fmt::format("{} for url ({})", request_failure_kind_text(kind), url);
}

// Only some setup, redirect and decoding codes get a kind of their own. Every other code,
// time-outs and connection errors included, becomes Body or Send depending on whether the reply
// head had arrived. This function never returns Upgrade.
RequestFailureKind request_failure_kind(int curl_code, bool head_received) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return RequestFailureKind::Builder;
    case CURLE_TOO_MANY_REDIRECTS:
      return RequestFailureKind::Redirect;
    case CURLE_BAD_CONTENT_ENCODING:
      return RequestFailureKind::Decode;
    default:
      return head_received ? RequestFailureKind::Body : RequestFailureKind::Send;
  }
}

}  // namespace quorvel::lm_bridge
