#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "lm_bridge/http_client.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/request_failure.h"
#include "platform/cancel_flag.h"
#include "platform/net/address_guard.h"

namespace quorvel::lm_bridge {

// Connections (with their DNS answers and TLS sessions) kept between the transfers that use the
// same share; safe to use from several threads at once.
class ConnectionShare {
 public:
  ConnectionShare();
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  // curl's share handle; null when curl could not make one (transfers then keep nothing).
  [[nodiscard]] void* native_handle() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One request of the web tools or the native web clients.
struct WebRequest {
  enum class Method : std::uint8_t { Get, Post };

  Method method = Method::Get;
  std::string url;
  // Sent in this order, after the client's own.
  HeaderList headers;
  std::string body;
  // Bounds the whole exchange. Zero (or less) times out at once; it never means "no limit".
  std::chrono::milliseconds timeout{30'000};
  // Empty: no User-Agent header.
  std::string user_agent;
  // Follow redirects (at most 10) the way the client does by default.
  bool follow_redirects = false;
  // Take a proxy from the environment (http_proxy and its kin).
  bool environment_proxy = true;
  // When set, connections to `pinned_host` on `pinned_port` may only go to these addresses; the
  // client resolves nothing of its own for that host.
  std::vector<std::string> pinned_addresses;
  std::string pinned_host;
  std::uint16_t pinned_port = 0;
  // When set, a connection to any address outside this list is refused at the socket, whatever
  // name resolution the client did (a second line behind the pinning).
  std::optional<std::vector<platform::net::IpAddress>> connect_only_to;
  // The body is read only until it is longer than this.
  std::size_t max_body_bytes = kMaxBodyBytes;
};

// The head of the final reply.
struct WebHead {
  std::uint16_t status = 0;
  // Names lower-cased.
  HeaderMap headers;
  // The declared body length (Content-Length), when there is one.
  std::optional<std::uint64_t> content_length;
};

struct WebReply {
  WebHead head;
  // False when the head check chose to leave the body unread.
  bool body_read = false;
  // The body; when `body_overflow` is set, the bytes received before reading stopped.
  std::string body;
  // The body ran past `max_body_bytes`.
  bool body_overflow = false;
};

// Sees the final reply's head before any of its body; false leaves the body unread.
using HeadCheck = std::function<bool(const WebHead&)>;

// Runs one request to its end on the calling thread. Only http and https are spoken. A set
// `cancel` aborts the transfer. The failure's URL is the request URL; callers that must hide
// parts of it replace it.
[[nodiscard]] tl::expected<WebReply, RequestFailure> perform_web_request(
    const WebRequest& request, const HeadCheck& head_check, const platform::CancelFlag* cancel,
    const ConnectionShare* share = nullptr);

// A whole number of seconds as a time limit, saturating instead of overflowing.
[[nodiscard]] std::chrono::milliseconds seconds_limit(std::uint64_t seconds);

// The first value of a header when it holds only visible ASCII and tabs, else "unknown".
[[nodiscard]] std::string shown_content_type(const HeaderMap& headers);

}  // namespace quorvel::lm_bridge
