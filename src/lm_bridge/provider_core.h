#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "lm_bridge/chat_stream.h"
#include "lm_bridge/http_client.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/provider.h"

namespace quorvel::lm_bridge {

// The log target of every provider's chat call.
inline constexpr std::string_view kOpenAiCompatLogTarget = "lm_bridge::providers::openai_compat";

// The shared state of every provider.
struct ProviderCore {
  // Added to every chat request; starts with Content-Type: application/json.
  HeaderList default_headers;
  std::string name;
  std::string model;
  std::string base_url;
  std::optional<std::string> api_key;
  std::shared_ptr<HttpClient> http_client;

  // `time_limit` bounds one whole request, a streamed body included; it must be positive.
  [[nodiscard]] static tl::expected<ProviderCore, HttpError> create(
      std::string name, std::string model, std::string base_url, std::optional<std::string> api_key,
      std::chrono::milliseconds time_limit);
};

// POSTs `body` to base_url + "/chat/completions" and turns the response into a ChatStream or a
// classified LlmError.
[[nodiscard]] tl::expected<ChatStream, LlmError> send_chat_request(const ProviderCore& core,
                                                                   const nlohmann::json& body,
                                                                   bool stream,
                                                                   const CancelHandle& cancel);

// `suffix` appended to the URL's path, whose trailing slashes go first; a query or fragment
// stays after it ("http://h/v1/?k=1" and "/models" give "http://h/v1/models?k=1"): some
// endpoints take their version or key in the query.
[[nodiscard]] std::string url_with_path_suffix(std::string_view url, std::string_view suffix);

// The URL of the chat endpoint: "/chat/completions" after the base's path.
std::string chat_completions_url(std::string_view base_url);

// A provider built on one ProviderCore: its name and model are the core's.
class CoreProvider : public LlmProvider {
 public:
  std::string_view name() const override { return core_.name; }
  std::string_view model() const override { return core_.model; }

  const ProviderCore& core() const { return core_; }

 protected:
  explicit CoreProvider(ProviderCore core) : core_(std::move(core)) {}

  ProviderCore core_;
};

// A `Provider` on a new core named `name` (see ProviderCore::create), constructed from the core
// and `extra`.
template <class Provider, class... Extra>
[[nodiscard]] tl::expected<std::shared_ptr<Provider>, HttpError> create_provider(
    std::string name, std::string model, std::string base_url, std::optional<std::string> api_key,
    std::chrono::milliseconds time_limit, Extra&&... extra) {
  auto core = ProviderCore::create(std::move(name), std::move(model), std::move(base_url),
                                   std::move(api_key), time_limit);
  if (!core) return tl::unexpected(std::move(core.error()));
  return std::make_shared<Provider>(std::move(*core), std::forward<Extra>(extra)...);
}

}  // namespace quorvel::lm_bridge
