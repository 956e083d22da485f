#pragma once

#include <string>

namespace quorvel::lm_bridge {

// Why an HTTP exchange failed. The retry rules only need to tell a time-out and a failure to
// connect from everything else.
enum class HttpErrorKind {
  Timeout,
  Connect,
  InvalidRequest,
  Tls,
  Transport,
  TooLarge,
  Cancelled,
  Build,
};

// An error of the HTTP client. `message` never holds a header value or a URL's user info.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;

  bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  bool is_connect() const { return kind == HttpErrorKind::Connect; }
};

// The debug name of a kind ("Timeout", "Connect", ...).
const char* http_error_kind_name(HttpErrorKind kind);

}  // namespace quorvel::lm_bridge
