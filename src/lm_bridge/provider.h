#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "conversation/message.h"
#include "lm_bridge/chat_stream.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/stream_events.h"
#include "lm_bridge/token_usage.h"
#include "platform/cancel_flag.h"

namespace quorvel::lm_bridge {

// The thinking request of one chat call.
enum class ThinkingMode : std::uint8_t {
  Unset,
  Disabled,
  Enabled,
};

// Generation settings of one request.
struct ChatSettings {
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> reasoning_effort;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  // Wins over max_tokens when present.
  std::optional<std::uint32_t> max_completion_tokens;
  bool stream = false;
  std::optional<bool> do_sample;
  std::optional<bool> thinking_keep;
  ThinkingMode thinking = ThinkingMode::Unset;
};

// One model a provider knows.
struct ModelInfo {
  std::string id;
  std::uint64_t context_window = 0;
  bool supports_vision = false;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// A run's cancellation signal as a chat call sees it; may be null (never cancelled).
using CancelHandle = std::shared_ptr<platform::CancelFlag>;

// A chat backend. Implementations are immutable after construction and shared by reference
// between concurrent calls.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  virtual std::string_view name() const = 0;
  virtual std::string_view model() const = 0;
  // Never 0.
  virtual std::uint64_t context_window() const = 0;
  virtual bool supports_vision() const = 0;
  virtual std::vector<ModelInfo> models() const { return {}; }

  // Sends one request. Blocks until the response head has arrived (or the whole body, when
  // settings.stream is false). Setting `cancel` abandons the request with LlmError::Cancelled;
  // once a stream is handed out it also ends that stream.
  [[nodiscard]] virtual tl::expected<ChatStream, LlmError> chat(
      std::optional<std::string_view> system, const std::vector<conversation::Tool>& tools,
      const std::vector<conversation::Message>& messages, const ChatSettings& settings,
      const CancelHandle& cancel) const = 0;

  // Tools that the provider itself executes.
  virtual std::vector<conversation::Tool> builtin_tools() const { return {}; }
};

}  // namespace quorvel::lm_bridge
