/*
 * Reads model generation settings from environment variables and implements LlmAdapter, the
 * AgentModel over one provider. Integer variables are classified as unset or invalid, empty,
 * non-positive, or positive, so the completion limit falls back from the first variable to the
 * second only when the first is unset or unusable. Floats are range-checked, and the thinking-keep
 * flag is read from fixed on/off words. The adapter reads the completion limit once, at
 * construction, forwards model, vision and retry questions to the provider and the error, and
 * sends both kinds of request through llm::generate.
 */
#include "agent_core/agent_loop/llm_adapter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "agent_core/agent_loop/streamed_request.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace llm {
namespace {

// The value of a variable when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  // getenv's pointer is viewed, not copied, so the view is valid only while the environment is
  // left unchanged.
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string_view text(value);
  // Text that is not valid UTF-8 reads as unset, so every caller treats it the same as an absent
  // variable.
  if (!platform::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

// A decimal float in plain notation: optional sign, digits with an optional fraction, optional
// exponent; nothing around it. Also "inf" and "nan" forms, which the range check then rejects.
std::optional<float> parse_float(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::string_view body = text;
  if (body.front() == '+') {
    // from_chars refuses a leading plus; the notation allows it.
    body.remove_prefix(1);
    // Rejects "+-1" once the plus is gone, because from_chars would otherwise accept the minus.
    if (body.empty() || body.front() == '-' || body.front() == '+') {
      return std::nullopt;
    }
  }
  float value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The whole text must be consumed: "1.5x" fails, and so does a leading space, since from_chars
  // skips no white space.
  if (error != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<float> ranged_float_from_env(const char* name, float high) {
  auto text = env_text(name);
  if (!text) {
    return std::nullopt;
  }
  auto value = parse_float(*text);
  // NaN fails every comparison and so needs its own test, while infinity fails the upper bound.
  // For temperature, "2" passes and "2.5" or "-0.1" gives nothing, but "-0" passes as negative
  // zero.
  if (!value || std::isnan(*value) || *value < 0.0F || *value > high) {
    return std::nullopt;
  }
  return value;
}

// Bytes are cast to unsigned char because isspace and tolower need non-negative values; " ON "
// becomes "on".
std::string trim_lower(std::string_view text) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

EnvInt read_env_i64(const char* name) {
  auto text = env_text(name);
  if (!text) {
    return EnvUnsetOrInvalid{};
  }
  // A variable that is set but empty is kept apart from an unset one, so the completion limit does
  // not fall through to the second variable.
  if (text->empty()) {
    return EnvEmpty{};
  }
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // One sign at most, then ASCII digits only: " 5", "5 " and "1e3" are all invalid.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return EnvUnsetOrInvalid{};
  }
  // Parsing the sign with the digits keeps INT64_MIN in range.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, error] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // A value beyond 64 bits fails with result_out_of_range and reads as invalid, for example
  // "9223372036854775808".
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) {
    return EnvUnsetOrInvalid{};
  }
  // Zero and negatives, including "-0", report non-positive.
  if (value <= 0) {
    return EnvNonPositive{};
  }
  return EnvPositive{value};
}

std::optional<std::uint64_t> completion_limit_from_env() {
  EnvInt first = read_env_i64("KIMI_MODEL_MAX_COMPLETION_TOKENS");
  if (const auto* positive = std::get_if<EnvPositive>(&first)) {
    return static_cast<std::uint64_t>(positive->value);
  }
  // An empty, zero or negative first variable disables the limit with no fallback; only an unset
  // or invalid first value consults the second. For example, first "0" and second "4096" give no
  // limit, while first "abc" and second "4096" give 4096.
  if (!std::holds_alternative<EnvUnsetOrInvalid>(first)) {
    return std::nullopt;
  }
  EnvInt second = read_env_i64("KIMI_MODEL_MAX_TOKENS");
  if (const auto* positive = std::get_if<EnvPositive>(&second)) {
    return static_cast<std::uint64_t>(positive->value);
  }
  return std::nullopt;
}

std::optional<float> temperature_from_env() {
  return ranged_float_from_env("KIMI_MODEL_TEMPERATURE", 2.0F);
}

std::optional<float> top_p_from_env() {
  return ranged_float_from_env("KIMI_MODEL_TOP_P", 1.0F);
}

std::optional<bool> thinking_keep_from_env() {
  auto text = env_text("KIMI_MODEL_THINKING_KEEP");
  if (!text) {
    return std::nullopt;
  }
  // Words are compared after trimming and lowercasing, so "True" and " yes " both count.
  const std::string word = trim_lower(*text);
  for (std::string_view yes : {"1", "on", "yes", "all", "true"}) {
    if (word == yes) {
      return true;
    }
  }
  for (std::string_view no : {"0", "no", "off", "none", "false"}) {
    if (word == no) {
      return false;
    }
  }
  // The warning shows the trimmed, lowercased word, not the raw value.
  platform::log_warn(kLogTarget,
                     "Ignoring KIMI_MODEL_THINKING_KEEP={}: expected on/off, true/false, yes/no, "
                     "all/none, or 1/0",
                     word);
  return std::nullopt;
}

std::optional<std::string> reasoning_effort_from_env() {
  auto text = env_text("KIMI_MODEL_THINKING_EFFORT");
  // An empty value reads as absent; any other value is passed on with no check of its content.
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return std::string(*text);
}

}  // namespace llm

LlmAdapter::LlmAdapter(std::shared_ptr<const lm_bridge::LlmProvider> provider,
                       GenerationSettings settings)
    : provider_(std::move(provider)),
      settings_(std::move(settings)),
      env_completion_limit_(llm::completion_limit_from_env()) {}

std::string LlmAdapter::model() const {
  return std::string(provider_->model());
}

bool LlmAdapter::is_retryable(const lm_bridge::LlmError& error) const {
  return error.is_retryable();
}

bool LlmAdapter::supports_vision() const {
  return provider_->supports_vision();
}

tl::expected<ModelReply, lm_bridge::LlmError> LlmAdapter::generate(
    std::vector<conversation::Message> messages, std::vector<conversation::Tool> tools,
    const StreamSinks& sinks, const CancelHandle& cancel) const {
  // No per-call max-token value is given for a turn step.
  return llm::generate(*this, std::move(messages), std::move(tools), std::nullopt, cancel, sinks);
}

tl::expected<std::string, lm_bridge::LlmError> LlmAdapter::generate_text(
    std::vector<conversation::Message> messages, std::optional<std::uint32_t> max_tokens,
    const CancelHandle& cancel) const {
  // The buffer is shared with the sink and guarded by a mutex because sinks may be called from
  // worker threads. The shared_ptr keeps the buffer alive for as long as the sink holds it.
  struct Buffer {
    std::mutex mutex;
    std::string text;
  };
  auto buffer = std::make_shared<Buffer>();
  StreamSinks sinks;
  sinks.on_text = make_sink<TextDeltaSink>([buffer](std::string_view delta) {
    std::lock_guard lock(buffer->mutex);
    buffer->text.append(delta);
  });
  // Only on_text is set and no tools are offered, so reasoning and tool-call deltas are not
  // collected.
  auto reply = llm::generate(*this, std::move(messages), {}, max_tokens, cancel, sinks);
  if (!reply) {
    return tl::unexpected(std::move(reply.error()));
  }
  // The text is read under the same lock that the sink takes.
  std::lock_guard lock(buffer->mutex);
  return buffer->text;
}

}  // namespace quorvel::agent_core
