#pragma once

#include <string>
#include <string_view>

namespace quorvel::lm_bridge {

// How an HTTP exchange of the web tools and the native web clients failed, in the words that
// tool messages quote.
enum class RequestFailureKind {
  Builder,   // "builder error"
  Send,      // "error sending request": connecting, TLS, a time-out before the reply
  Redirect,  // "error following redirect"
  Body,      // "request or response body error"
  Decode,    // "error decoding response body"
  Upgrade,   // "error upgrading connection"
};

struct RequestFailure {
  RequestFailureKind kind = RequestFailureKind::Send;
  // The URL as shown in the text; empty when the failure concerns no URL.
  std::string url;

  // "error sending request for url (http://host/)", or the bare kind without a URL. The
  // underlying cause is never appended.
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] std::string_view request_failure_kind_text(RequestFailureKind kind);

// The kind of a failed curl transfer. `head_received` tells a failure while the body was read
// from one before the reply arrived.
[[nodiscard]] RequestFailureKind request_failure_kind(int curl_code, bool head_received);

}  // namespace quorvel::lm_bridge
