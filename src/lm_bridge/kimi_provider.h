#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lm_bridge/kimi_schema.h"
#include "lm_bridge/provider.h"
#include "lm_bridge/provider_core.h"

namespace quorvel::lm_bridge {

// Kimi and Moonshot models: rewritten tool schemas, the prompt-cache key, a thinking object with
// a "keep" flag by model family, and a mapped reasoning effort for the k-series.
class KimiProvider final : public CoreProvider {
 public:
  explicit KimiProvider(ProviderCore core) : CoreProvider(std::move(core)) {}

  // A core named "kimi".
  [[nodiscard]] static tl::expected<std::shared_ptr<KimiProvider>, HttpError> create(
      std::string model, std::string base_url, std::optional<std::string> api_key,
      std::chrono::milliseconds time_limit);

  std::uint64_t context_window() const override;
  bool supports_vision() const override;
  std::vector<ModelInfo> models() const override;

  // Fails with SchemaNormalization, before any request, when a tool schema cannot be rewritten.
  [[nodiscard]] tl::expected<ChatStream, LlmError> chat(
      std::optional<std::string_view> system, const std::vector<conversation::Tool>& tools,
      const std::vector<conversation::Message>& messages, const ChatSettings& settings,
      const CancelHandle& cancel) const override;

  // "$web_search".
  std::vector<conversation::Tool> builtin_tools() const override;

 private:
  kimi::SchemaCache schema_cache_;
};

namespace kimi {

// "medium" and "high" to "high", "low", "max"; trimmed and lower-cased first. None otherwise.
std::optional<std::string_view> map_reasoning_effort(std::string_view effort);

// The provider's own keys: prompt_cache_key, thinking and reasoning_effort.
nlohmann::json extra_keys(std::string_view model, const ChatSettings& settings);

// The whole Kimi request body from tools already converted by convert_tools.
nlohmann::json build_request_body(std::string_view model, std::optional<std::string_view> system,
                                  const std::vector<conversation::Tool>& converted_tools,
                                  const std::vector<conversation::Message>& messages,
                                  const ChatSettings& settings);

}  // namespace kimi
}  // namespace quorvel::lm_bridge
