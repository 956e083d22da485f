#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lm_bridge/provider.h"
#include "lm_bridge/provider_core.h"

namespace quorvel::lm_bridge {

// Any OpenAI-compatible endpoint: the common body with nothing added, inputs unchanged.
class OpenAiCompatProvider final : public CoreProvider {
 public:
  explicit OpenAiCompatProvider(ProviderCore core) : CoreProvider(std::move(core)) {}

  // A core named "openai".
  [[nodiscard]] static tl::expected<std::shared_ptr<OpenAiCompatProvider>, HttpError> create(
      std::string model, std::string base_url, std::optional<std::string> api_key,
      std::chrono::milliseconds time_limit);

  std::uint64_t context_window() const override;
  bool supports_vision() const override;

  [[nodiscard]] tl::expected<ChatStream, LlmError> chat(
      std::optional<std::string_view> system, const std::vector<conversation::Tool>& tools,
      const std::vector<conversation::Message>& messages, const ChatSettings& settings,
      const CancelHandle& cancel) const override;
};

namespace openai_compat {

// 32768 for the four small classic ids (exact), 128000 for every other id.
std::uint64_t context_window(std::string_view model);
// gpt-4o, gpt-4-turbo, vision or claude-3 anywhere in the lower-cased id.
bool supports_vision(std::string_view model);

}  // namespace openai_compat
}  // namespace quorvel::lm_bridge
