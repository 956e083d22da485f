/*
 * Builds and sends Kimi chat requests. chat passes the tools through the provider's schema cache,
 * then builds the shared chat body with Kimi's own keys added: the prompt-cache key, a thinking
 * object whose "keep" flag depends on the model family, and a mapped reasoning effort for k-series
 * models. The finished body goes out through the common request path. Context window, vision
 * support, model list and builtin tools come from the per-model tables.
 */
#include "lm_bridge/kimi_provider.h"

#include "lm_bridge/model_tables.h"
#include "lm_bridge/request_body.h"
#include "platform/unicode_text.h"

namespace quorvel::lm_bridge {

using nlohmann::json;

namespace kimi {

std::optional<std::string_view> map_reasoning_effort(std::string_view effort) {
  const std::string word = platform::to_lower(platform::trim_white_space(effort));
  // Input is trimmed and lower-cased first, so " Medium " becomes "high"; an unknown word such as
  // "minimal" yields none.
  if (word == "medium" || word == "high") {
    return "high";
  }
  if (word == "low") {
    return "low";
  }
  if (word == "max") {
    return "max";
  }
  return std::nullopt;
}

json extra_keys(std::string_view model, const ChatSettings& settings) {
  json extra = json::object();
  if (settings.prompt_cache_key) {
    extra["prompt_cache_key"] = *settings.prompt_cache_key;
  }
  // Only an explicit true counts as a request to keep, and such a request turns the thinking
  // object on even when the mode is not Enabled.
  const bool keep_requested = settings.thinking_keep == true;
  if (settings.thinking == ThinkingMode::Enabled || keep_requested) {
    json thinking = {{"type", "enabled"}};
    bool keep = false;
    switch (keep_family(model)) {
      case KeepFamily::Never:
        break;
      case KeepFamily::DefaultOn:
        // An unset setting keeps all thinking here; only an explicit false turns it off.
        keep = settings.thinking_keep != false;
        break;
      case KeepFamily::OnRequest:
        keep = keep_requested;
        break;
    }
    if (keep) {
      thinking["keep"] = "all";
    }
    extra["thinking"] = std::move(thinking);
  }
  // Effort is sent only when thinking is not disabled and the lower-cased model is k-series; an
  // effort word that maps to nothing adds no key.
  if (settings.thinking != ThinkingMode::Disabled && settings.reasoning_effort &&
      is_k_series(platform::to_lower(model))) {
    if (const auto effort = map_reasoning_effort(*settings.reasoning_effort)) {
      extra["reasoning_effort"] = *effort;
    }
  }
  return extra;
}

json build_request_body(std::string_view model, std::optional<std::string_view> system,
                        const std::vector<conversation::Tool>& converted_tools,
                        const std::vector<conversation::Message>& messages,
                        const ChatSettings& settings) {
  return build_chat_body(model, system, converted_tools, messages, settings,
                         extra_keys(model, settings));
}

}  // namespace kimi

tl::expected<std::shared_ptr<KimiProvider>, HttpError> KimiProvider::create(
    std::string model, std::string base_url, std::optional<std::string> api_key,
    std::chrono::milliseconds time_limit) {
  return create_provider<KimiProvider>("kimi", std::move(model), std::move(base_url),
                                       std::move(api_key), time_limit);
}

std::uint64_t KimiProvider::context_window() const {
  return kimi::context_window(core_.model);
}

bool KimiProvider::supports_vision() const {
  return kimi::supports_vision(core_.model);
}

std::vector<ModelInfo> KimiProvider::models() const {
  return kimi::known_models();
}

std::vector<conversation::Tool> KimiProvider::builtin_tools() const {
  return kimi::builtin_tools();
}

tl::expected<ChatStream, LlmError> KimiProvider::chat(
    std::optional<std::string_view> system, const std::vector<conversation::Tool>& tools,
    const std::vector<conversation::Message>& messages, const ChatSettings& settings,
    const CancelHandle& cancel) const {
  // Schema rewriting happens before the body is built, so a tool schema that cannot be rewritten
  // fails the call without any request being sent.
  auto converted = schema_cache_.convert_tools(tools);
  if (!converted) {
    return tl::unexpected(std::move(converted.error()));
  }
  const auto body = kimi::build_request_body(core_.model, system, *converted, messages, settings);
  return send_chat_request(core_, body, settings.stream, cancel);
}

}  // namespace quorvel::lm_bridge
