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

struct HttpRequest {
  std::string url;
  HeaderList headers;
  std::string body;
};

struct HttpClientOptions {
  // Bounds the whole exchange: connecting, sending and reading the whole body. Must be positive.
  std::chrono::milliseconds total_timeout{300'000};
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
};

// One client per provider: it shares connections, DNS and TLS sessions between its transfers.
class HttpClient {
 public:
  [[nodiscard]] static tl::expected<std::shared_ptr<HttpClient>, HttpError> create(
      HttpClientOptions options);

  virtual ~HttpClient() = default;

  // POSTs the request and waits for the response head. Header values containing CR, LF or NUL
  // are refused before anything is sent. Setting `cancel` aborts with HttpErrorKind::Cancelled.
  [[nodiscard]] virtual tl::expected<std::unique_ptr<HttpResponse>, HttpError> post(
      HttpRequest request, std::shared_ptr<platform::CancelFlag> cancel) = 0;
};

// The text of a body: decoded by the charset named in `content_type` (UTF-8 when none is named
// or the name is unknown), ill-formed input replaced with U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// Upper bound of a body read whole (error replies, whole replies).
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

}  // namespace quorvel::lm_bridge
