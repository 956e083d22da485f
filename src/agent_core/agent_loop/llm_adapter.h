#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "conversation/finish_reason.h"
#include "conversation/message.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/provider.h"
#include "lm_bridge/token_usage.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core {

// Receives one text or reasoning delta of a streaming reply.
using TextDeltaSink = std::function<void(std::string_view delta)>;
// Receives one tool-call delta: everything received so far for one call.
using ToolCallDeltaSink = std::function<void(const conversation::ToolCall& call)>;

// A failed attempt of a step request that is about to be tried again.
struct RetryNotice {
  // The attempt about to start (from 2), of `max_attempts`.
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  // "{error}; retrying in {N} s (attempt {k} of {m})", the error as the run's final error line
  // would give it.
  std::string message;
  // The failed attempt handed text, reasoning or a tool call to the sinks: what was shown of it
  // is not part of the reply.
  bool discarded_output = false;
};
// Hears of each retry, when it is decided and before the wait.
using RetrySink = std::function<void(const RetryNotice& notice)>;

// The callbacks a model request feeds while its reply streams, and the one that hears of a
// retry. Each is shared between the turn, the front end and every attempt of a request, and may
// be called from any worker thread; a null handle means "not wanted".
struct StreamSinks {
  std::shared_ptr<const TextDeltaSink> on_text;
  std::shared_ptr<const TextDeltaSink> on_thinking;
  std::shared_ptr<const ToolCallDeltaSink> on_tool_call;
  std::shared_ptr<const RetrySink> on_retry;

  // No stream sink (the retry sink is none): the reply's events need no dispatch.
  [[nodiscard]] bool empty() const { return !on_text && !on_thinking && !on_tool_call; }
};

// Wraps a callable as a sink handle.
template <class Sink, class F>
[[nodiscard]] std::shared_ptr<const Sink> make_sink(F&& f) {
  return std::make_shared<const Sink>(std::forward<F>(f));
}

// The result of one model step.
struct ModelReply {
  // Summed over the reply's usage events; zeros when it reported none.
  lm_bridge::TokenUsage usage;
  // The assistant message: a Text part when any text delta came, then a Think part when any
  // reasoning delta came, and the tool calls.
  conversation::Message message;
  // The same calls as in `message`, in the order their stream indices first appeared, with
  // normalised arguments and safe, unique ids.
  std::vector<conversation::ToolCall> tool_calls;
  std::optional<std::string> response_id;
  std::optional<conversation::FinishReason> finish_reason;
};

using CancelHandle = std::shared_ptr<platform::CancelFlag>;

// How the turn loop reaches a language model. Implementations are shared read-only between the
// main agent, subagents and summary requests, so every operation must be safe to call from
// several threads at once. Requests block the calling thread until the reply has ended.
class AgentModel {
 public:
  virtual ~AgentModel() = default;

  // The model identifier.
  [[nodiscard]] virtual std::string model() const = 0;
  // Whether another attempt may mend the error.
  [[nodiscard]] virtual bool is_retryable(const lm_bridge::LlmError& error) const = 0;
  // Whether the model takes image parts.
  [[nodiscard]] virtual bool supports_vision() const = 0;

  // One streamed request of a turn step. Setting `cancel` before the reply has started fails the
  // request with Cancelled; a reply already streaming is read to its end.
  [[nodiscard]] virtual tl::expected<ModelReply, lm_bridge::LlmError> generate(
      std::vector<conversation::Message> messages, std::vector<conversation::Tool> tools,
      const StreamSinks& sinks, const CancelHandle& cancel) const = 0;

  // One request whose answer is only its text (the reasoning is dropped); offers no tools.
  [[nodiscard]] virtual tl::expected<std::string, lm_bridge::LlmError> generate_text(
      std::vector<conversation::Message> messages, std::optional<std::uint32_t> max_tokens,
      const CancelHandle& cancel) const = 0;
};

using SharedAgentModel = std::shared_ptr<AgentModel>;

// The generation settings that every request of an adapter carries. Absent values fall back to
// the KIMI_MODEL_ environment variables, read afresh at every request.
struct GenerationSettings {
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> reasoning_effort;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> thinking_keep;
  lm_bridge::ThinkingMode thinking = lm_bridge::ThinkingMode::Unset;
};

// The AgentModel over one provider. Built once, completed with the front end's settings, then
// shared; nothing changes it afterwards.
class LlmAdapter final : public AgentModel {
 public:
  // Reads the completion limit from KIMI_MODEL_MAX_COMPLETION_TOKENS, else KIMI_MODEL_MAX_TOKENS.
  explicit LlmAdapter(std::shared_ptr<const lm_bridge::LlmProvider> provider,
                      GenerationSettings settings = {});

  [[nodiscard]] std::string model() const override;
  [[nodiscard]] bool is_retryable(const lm_bridge::LlmError& error) const override;
  [[nodiscard]] bool supports_vision() const override;
  [[nodiscard]] tl::expected<ModelReply, lm_bridge::LlmError> generate(
      std::vector<conversation::Message> messages, std::vector<conversation::Tool> tools,
      const StreamSinks& sinks, const CancelHandle& cancel) const override;
  [[nodiscard]] tl::expected<std::string, lm_bridge::LlmError> generate_text(
      std::vector<conversation::Message> messages, std::optional<std::uint32_t> max_tokens,
      const CancelHandle& cancel) const override;

  [[nodiscard]] const lm_bridge::LlmProvider& provider() const { return *provider_; }
  [[nodiscard]] const GenerationSettings& settings() const { return settings_; }
  [[nodiscard]] std::optional<std::uint64_t> env_completion_limit() const {
    return env_completion_limit_;
  }

 private:
  std::shared_ptr<const lm_bridge::LlmProvider> provider_;
  GenerationSettings settings_;
  std::optional<std::uint64_t> env_completion_limit_;
};

namespace llm {

inline constexpr std::string_view kLogTarget = "agent_core::agent_loop::llm";

// How an integer environment variable reads.
struct EnvUnsetOrInvalid {};
struct EnvEmpty {};
struct EnvNonPositive {};
struct EnvPositive {
  std::int64_t value = 0;
};
using EnvInt = std::variant<EnvUnsetOrInvalid, EnvEmpty, EnvNonPositive, EnvPositive>;

// An optional sign, then ASCII digits only (no spaces), within the signed 64-bit range.
[[nodiscard]] EnvInt read_env_i64(const char* name);

// The explicit completion limit from the two KIMI_MODEL_ limit variables.
[[nodiscard]] std::optional<std::uint64_t> completion_limit_from_env();

// KIMI_MODEL_TEMPERATURE within [0, 2], KIMI_MODEL_TOP_P within [0, 1]; absent otherwise.
[[nodiscard]] std::optional<float> temperature_from_env();
[[nodiscard]] std::optional<float> top_p_from_env();
// KIMI_MODEL_THINKING_KEEP as on/off words; an unknown word is absent and logs a warning.
[[nodiscard]] std::optional<bool> thinking_keep_from_env();
// KIMI_MODEL_THINKING_EFFORT when set, valid UTF-8 and not empty; taken as it stands.
[[nodiscard]] std::optional<std::string> reasoning_effort_from_env();

}  // namespace llm

}  // namespace quorvel::agent_core
