#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "mcp_client/oauth_error.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::mcp_client {

// What the listener takes from one browser request.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::optional<std::string> state;

  friend bool operator==(const CallbackParams&, const CallbackParams&) = default;
};

// The parameters of a request target ("/?state=S&code=C"): its query (after the first "?", up to
// a second one) split at "&"; pieces without "=" skipped; values form-decoded ("+" is a blank,
// %XX escapes, invalid UTF-8 replaced) and ended by a raw "=". A later key replaces an earlier.
[[nodiscard]] CallbackParams parse_callback_target(std::string_view target);

// The same for a whole request text: the target is the second word of its first line.
[[nodiscard]] CallbackParams parse_callback_request(std::string_view request);

struct CallbackListenerOptions {
  // How long a new connection may stay silent before it is dropped.
  std::chrono::milliseconds idle_timeout{2'000};
  // How long one connection may take to send its request and read the answer.
  std::chrono::milliseconds read_timeout{10'000};
  // Connections held at once; one more pushes out the oldest that has not sent its request.
  std::size_t max_connections = 64;
};

// The loopback listener that receives the browser's redirect at the end of a sign-in: bound to
// 127.0.0.1 only, answering every request with one of a few fixed pages that echo nothing from
// the request. It serves its connections side by side on the waiting thread; connections that
// stay silent or slow are dropped and never keep the browser's request from being served. The state
// is looked at before anything else: a request without the expected state (a stray page, a favicon,
// a forged link) gets a 400 page and the listener goes on waiting, whatever else it carries.
class CallbackListener {
 public:
  // Binds 127.0.0.1:`port`; an I/O error when the port is taken or not allowed.
  [[nodiscard]] static tl::expected<CallbackListener, OAuthError> open(
      std::uint16_t port, CallbackListenerOptions options = {});

  CallbackListener(CallbackListener&&) noexcept;
  CallbackListener& operator=(CallbackListener&&) noexcept;
  ~CallbackListener();

  // Serves requests until one brings `expected_state` with a code (the result) or with an error
  // of the authorisation server (AuthorizationFailed), `shutdown` is set (Shutdown) or `limit`
  // has passed (ListenerTimedOut). The port is free again when this returns. Called once.
  [[nodiscard]] tl::expected<std::string, OAuthError> wait(std::string_view expected_state,
                                                           platform::CancelFlag& shutdown,
                                                           std::chrono::milliseconds limit);

 private:
  struct State;
  explicit CallbackListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::mcp_client
