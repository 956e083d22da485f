#pragma once

#include <cstdint>
#include <string>

namespace quorvel::mcp_client {

// The error of every step of an OAuth sign-in. Its display is the kind's template around
// `detail`:
//   Network             "network error: {}"
//   Url                 "URL error: {}"
//   Io                  "I/O error: {}"
//   Json                "JSON error: {}"
//   AuthorizationFailed "authorization failed: {}"
//   ListenerTimedOut    "listener timed out"
//   Shutdown            "shutdown"
// A callback whose state is wrong never ends the wait (it could come from any page the browser
// has open), so there is no state-mismatch error.
struct OAuthError {
  enum class Kind : std::uint8_t {
    Network,
    Url,
    Io,
    Json,
    AuthorizationFailed,
    ListenerTimedOut,
    Shutdown
  };

  Kind kind = Kind::Io;
  std::string detail;

  [[nodiscard]] std::string display() const;

  [[nodiscard]] static OAuthError network(std::string detail) {
    return {Kind::Network, std::move(detail)};
  }
  [[nodiscard]] static OAuthError url(std::string detail) { return {Kind::Url, std::move(detail)}; }
  [[nodiscard]] static OAuthError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  [[nodiscard]] static OAuthError json(std::string detail) {
    return {Kind::Json, std::move(detail)};
  }
  [[nodiscard]] static OAuthError authorization_failed(std::string detail) {
    return {Kind::AuthorizationFailed, std::move(detail)};
  }
  [[nodiscard]] static OAuthError listener_timed_out() { return {Kind::ListenerTimedOut, {}}; }
  [[nodiscard]] static OAuthError shutdown() { return {Kind::Shutdown, {}}; }

  friend bool operator==(const OAuthError&, const OAuthError&) = default;
};

// Text that a peer chose (a token endpoint's error body, an authorisation server's error code)
// as it may appear in a status line or the log: on one line, control characters as blanks, and
// cut after `max_chars` characters with "..." to show the cut.
[[nodiscard]] std::string short_peer_text(std::string_view text, std::size_t max_chars = 200);

}  // namespace quorvel::mcp_client
