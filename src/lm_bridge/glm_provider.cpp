/*
 * Builds GLM chat request bodies and the provider that sends them. build_request_body works on a
 * copy of the settings. It clamps the sampling values, picks the thinking block from the override,
 * the model and the settings, and moves the token limit into a capped max_tokens. It also strips
 * data-URL prefixes from Base64 images, then hands everything to build_chat_body. GlmProvider
 * keeps a thinking override, which create reads once from the environment, and passes it with its
 * model on every chat call.
 */
#include "lm_bridge/glm_provider.h"

#include <algorithm>
#include <cstdlib>

#include "lm_bridge/model_tables.h"
#include "lm_bridge/model_version.h"
#include "lm_bridge/request_body.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::lm_bridge {
namespace {

using nlohmann::json;

constexpr std::uint32_t kMaxTokensCap = 131072;
constexpr std::string_view kBase64Marker = ";base64,";

// GLM rejects 0 and 1 at the ends of the sampling ranges.
void clamp_sampling(ChatSettings& settings) {
  if (settings.temperature) {
    // Example: temperature 0 becomes 0.01 and do_sample is set false, while 1.5 becomes 0.99. An
    // unset value stays unset.
    if (*settings.temperature <= 0.0f) {
      settings.temperature = 0.01f;
      settings.do_sample = false;
    } else if (*settings.temperature >= 1.0f) {
      settings.temperature = 0.99f;
    }
  }
  if (settings.top_p) {
    if (*settings.top_p <= 0.0f) {
      settings.top_p = 0.01f;
    } else if (*settings.top_p >= 1.0f) {
      settings.top_p = 0.99f;
    }
  }
}

// True only when the lowercased name parses with prefix glm- and a version of 5.2 or later: a name
// read as glm- 5.2 passes, while 5.1 or 4.x does not. A name the parser rejects gives false.
bool effort_supported(std::string_view model) {
  const std::string lower = platform::to_lower(model);
  const auto version = model_version::parse(lower);
  if (!version || version->prefix != "glm-") {
    return false;
  }
  const auto major = version->major_value();
  return major && (*major > 5 || (*major == 5 && version->minor >= 2));
}

// This check runs first, so the full message copy in strip_image_data_urls is made only when some
// image URL holds ;base64,.
bool has_base64_image(const std::vector<conversation::Message>& messages) {
  for (const auto& message : messages) {
    for (const auto& part : message.content) {
      const auto* image = std::get_if<conversation::ContentPart::ImageUrl>(&part.value);
      if (image && image->image_url.url.find(kBase64Marker) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// GLM takes image data as the bare Base64 text, not as a data URL.
std::vector<conversation::Message> strip_image_data_urls(
    const std::vector<conversation::Message>& messages) {
  std::vector<conversation::Message> copy = messages;
  for (auto& message : copy) {
    for (auto& part : message.content) {
      if (auto* image = std::get_if<conversation::ContentPart::ImageUrl>(&part.value)) {
        auto& url = image->image_url.url;
        // Everything up to and including the marker goes, so data:image/png;base64,AAAA keeps only
        // AAAA. URLs without the marker are left whole.
        if (const auto at = url.find(kBase64Marker); at != std::string::npos) {
          url.erase(0, at + kBase64Marker.size());
        }
      }
    }
  }
  return copy;
}

}  // namespace

namespace glm {

std::optional<bool> thinking_override_from(const char* value) {
  if (value == nullptr || !platform::is_valid_utf8(value)) {
    return std::nullopt;
  }
  const std::string lower = platform::to_lower(value);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

json build_request_body(std::string_view model, std::optional<bool> thinking_override,
                        std::optional<std::string_view> system,
                        const std::vector<conversation::Tool>& tools,
                        const std::vector<conversation::Message>& messages,
                        const ChatSettings& settings) {
  ChatSettings working = settings;
  clamp_sampling(working);

  json extra = json::object();
  const bool model_thinks = supports_thinking(model);
  // A set override decides alone. Otherwise thinking needs both a thinking model and settings not
  // set to Disabled.
  const bool thinking_on = thinking_override
                               ? *thinking_override
                               : model_thinks && working.thinking != ThinkingMode::Disabled;
  if (thinking_on) {
    json thinking = {{"type", "enabled"}};
    if (working.thinking_keep) {
      // clear_thinking is the opposite of thinking_keep, and it is left out when thinking_keep is
      // unset.
      thinking["clear_thinking"] = !*working.thinking_keep;
    }
    extra["thinking"] = std::move(thinking);
    if (working.reasoning_effort && effort_supported(model)) {
      extra["reasoning_effort"] = *working.reasoning_effort;
    }
  } else if (model_thinks) {
    extra["thinking"] = {{"type", "disabled"}};
  }

  // Example: a limit of 200000 is sent as 131072, and 0 as 1. Both token fields are then cleared
  // from the working copy, so only this capped value reaches the body through extra.
  if (const auto limit = completion_token_limit(working)) {
    extra["max_tokens"] = *limit == 0 ? 1u : std::min(*limit, kMaxTokensCap);
    working.max_tokens.reset();
    working.max_completion_tokens.reset();
  }

  if (has_base64_image(messages)) {
    return build_chat_body(model, system, tools, strip_image_data_urls(messages), working, extra);
  }
  return build_chat_body(model, system, tools, messages, working, extra);
}

}  // namespace glm

GlmProvider::GlmProvider(ProviderCore core, std::optional<bool> thinking_override)
    : CoreProvider(std::move(core)), thinking_override_(thinking_override) {
  core_.default_headers.emplace_back("Accept-Language", "en-US,en");
}

tl::expected<std::shared_ptr<GlmProvider>, HttpError> GlmProvider::create(
    std::string model, std::string base_url, std::optional<std::string> api_key,
    std::chrono::milliseconds time_limit) {
  return create_provider<GlmProvider>("glm", std::move(model), std::move(base_url),
                                      std::move(api_key), time_limit,
                                      glm::thinking_override_from(std::getenv("ACP_GLM_THINKING")));
}

std::uint64_t GlmProvider::context_window() const {
  return glm::context_window(core_.model).value_or(128000);
}

bool GlmProvider::supports_vision() const {
  return glm::supports_vision(core_.model);
}

std::vector<ModelInfo> GlmProvider::models() const {
  return glm::known_models();
}

tl::expected<ChatStream, LlmError> GlmProvider::chat(
    std::optional<std::string_view> system, const std::vector<conversation::Tool>& tools,
    const std::vector<conversation::Message>& messages, const ChatSettings& settings,
    const CancelHandle& cancel) const {
  const auto body =
      glm::build_request_body(core_.model, thinking_override_, system, tools, messages, settings);
  return send_chat_request(core_, body, settings.stream, cancel);
}

}  // namespace quorvel::lm_bridge
