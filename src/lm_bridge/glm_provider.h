#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lm_bridge/provider.h"
#include "lm_bridge/provider_core.h"

namespace quorvel::lm_bridge {

// GLM models of Z.ai: clamped sampling, a thinking switch, the reasoning effort for 5.2 and
// newer, the token limit as a capped "max_tokens", and bare Base64 image data.
class GlmProvider final : public CoreProvider {
 public:
  // `core` gains the Accept-Language header here. `thinking_override`: true forces thinking
  // on, false off; none leaves it to the model and the settings.
  GlmProvider(ProviderCore core, std::optional<bool> thinking_override);

  // A core named "glm", the override read once from ACP_GLM_THINKING.
  [[nodiscard]] static tl::expected<std::shared_ptr<GlmProvider>, HttpError> create(
      std::string model, std::string base_url, std::optional<std::string> api_key,
      std::chrono::milliseconds time_limit);

  // 128000 for a model no rule knows.
  std::uint64_t context_window() const override;
  bool supports_vision() const override;
  std::vector<ModelInfo> models() const override;

  [[nodiscard]] tl::expected<ChatStream, LlmError> chat(
      std::optional<std::string_view> system, const std::vector<conversation::Tool>& tools,
      const std::vector<conversation::Message>& messages, const ChatSettings& settings,
      const CancelHandle& cancel) const override;

  std::optional<bool> thinking_override() const { return thinking_override_; }

 private:
  std::optional<bool> thinking_override_;
};

namespace glm {

// The override an ACP_GLM_THINKING value gives: none when unset (null) or not valid UTF-8;
// true for 1, on, yes or true in any case (no trimming); false for anything else.
std::optional<bool> thinking_override_from(const char* value);

// The whole GLM request body; the caller's settings and messages are not changed.
nlohmann::json build_request_body(std::string_view model, std::optional<bool> thinking_override,
                                  std::optional<std::string_view> system,
                                  const std::vector<conversation::Tool>& tools,
                                  const std::vector<conversation::Message>& messages,
                                  const ChatSettings& settings);

}  // namespace glm
}  // namespace quorvel::lm_bridge
