#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>

#include "lm_bridge/llm_error.h"
#include "lm_bridge/native_reader.h"
#include "lm_bridge/native_search.h"
#include "lm_bridge/web_transfer.h"
#include "platform/cancel_flag.h"

namespace quorvel::lm_bridge {

inline constexpr std::chrono::milliseconds kNativeToolsTimeout{60'000};

// The provider's native web services below its API base: one JSON POST to "{base}/reader" or
// "{base}/web_search" per call. Immutable after construction; calls from several threads share
// its connections.
class ZaiToolsClient {
 public:
  // Trailing "/" characters of `base_url` are allowed and ignored. The key is sent as given.
  // `timeout` bounds each whole request.
  ZaiToolsClient(std::string base_url, std::string api_key,
                 std::chrono::milliseconds timeout = kNativeToolsTimeout);

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& api_key() const { return api_key_; }
  [[nodiscard]] const ZaiSearchDefaults& search_defaults() const { return defaults_; }
  [[nodiscard]] const ConnectionShare& connections() const { return *share_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

  [[nodiscard]] std::string reader_endpoint() const;
  [[nodiscard]] std::string search_endpoint() const;

  [[nodiscard]] tl::expected<nlohmann::json, LlmError> read(
      const ZaiReaderRequest& request, const platform::CancelFlag* cancel) const;
  [[nodiscard]] tl::expected<nlohmann::json, LlmError> search(
      const ZaiSearchRequest& request, const platform::CancelFlag* cancel) const;

 private:
  std::string base_url_;
  std::string api_key_;
  ZaiSearchDefaults defaults_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<ConnectionShare> share_;
};

namespace zai_tools {

// POSTs `body` as compact JSON and gives the reply's JSON value. Failures: ApiConnection when the
// request cannot be sent or its reply read, ApiStatus (the body as message) outside 2xx, Json
// when a 2xx body is not exactly one JSON document. No retry, and no log line: the request's
// headers carry the key.
[[nodiscard]] tl::expected<nlohmann::json, LlmError> post(const ZaiToolsClient& client,
                                                          const std::string& endpoint,
                                                          const nlohmann::json& body,
                                                          const platform::CancelFlag* cancel);

// A reply body as text: a leading byte-order mark (UTF-8, UTF-16 LE or BE) decides the encoding
// and is dropped; otherwise the charset that `content_type` names, else UTF-8. Bytes that do
// not decode become U+FFFD.
[[nodiscard]] std::string reply_text(std::string_view bytes, std::string_view content_type);

}  // namespace zai_tools

}  // namespace quorvel::lm_bridge
