#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "lm_bridge/http_error.h"
#include "lm_bridge/llm_error.h"
#include "platform/cancel_flag.h"

namespace quorvel::lm_bridge {

// Request headers in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod : std::uint8_t { Post, Get, Delete };

struct HttpRequest {
  std::string url;
  HeaderList headers;
  // Sent only by a POST.
  std::string body;
  HttpMethod method = HttpMethod::Post;
  // Each replaces the client's limit of the same kind for this request alone. A total limit that
  // is zero or less has run out already: the request fails with a time-out unsent.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
};

// Every limit that is set must be positive, and a request must end up with a total or an idle
// limit: nothing waits for ever.
struct HttpClientOptions {
  // Bounds the whole exchange: connecting, sending and reading the whole body.
  std::optional<std::chrono::milliseconds> total_timeout{300'000};
  // Bounds making the connection (TLS included).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A transfer that moves no byte either way for this long fails with a time-out, however long
  // it has run in all.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // A consumer this far behind pauses the transfer until it has read most of it.
  std::size_t pause_above_bytes = 8u << 20;
};

// A response whose head has arrived; its body is read while the transfer runs on its own thread.
// Destroying it aborts the transfer at once.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;

  virtual std::uint16_t status() const = 0;
  // Header names lower-cased.
  virtual const HeaderMap& headers() const = 0;

  // Blocks until more body bytes have arrived. None at the clean end of the body; an error when
  // the transfer failed (cut short, timed out, cancelled). After an error or the end, none.
  [[nodiscard]] virtual tl::expected<std::optional<std::string>, HttpError> read_chunk() = 0;

  // The rest of the body; fails with TooLarge past `max_bytes`.
  [[nodiscard]] tl::expected<std::string, HttpError> read_all(std::size_t max_bytes);

  // At most `max_bytes` of the rest of the body, and whether more followed; what follows is
  // left unread (destroying the response drops it).
  struct Prefix {
    std::string bytes;
    bool cut = false;
  };
  [[nodiscard]] tl::expected<Prefix, HttpError> read_prefix(std::size_t max_bytes);
};

// One client per provider: it shares connections, DNS and TLS sessions between its transfers.
class HttpClient {
 public:
  [[nodiscard]] static tl::expected<std::shared_ptr<HttpClient>, HttpError> create(
      HttpClientOptions options);

  virtual ~HttpClient() = default;

  // Sends the request and waits for the response head. Redirects are not followed: a 3xx answer
  // is the response. Header values containing CR, LF or NUL are refused before anything is sent.
  // Setting `cancel` aborts with HttpErrorKind::Cancelled.
  [[nodiscard]] virtual tl::expected<std::unique_ptr<HttpResponse>, HttpError> send(
      HttpRequest request, std::shared_ptr<platform::CancelFlag> cancel) = 0;

  // send() with the method set to POST.
  [[nodiscard]] tl::expected<std::unique_ptr<HttpResponse>, HttpError> post(
      HttpRequest request, std::shared_ptr<platform::CancelFlag> cancel) {
    request.method = HttpMethod::Post;
    return send(std::move(request), std::move(cancel));
  }
};

// The text of a body: decoded by the charset named in `content_type` (UTF-8 when none is named
// or the name is unknown), ill-formed input replaced with U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// Upper bound of a body read whole (error replies, whole replies).
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

}  // namespace quorvel::lm_bridge
