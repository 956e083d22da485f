/*
 * The generic OpenAI-compatible provider. Creation goes through the shared core factory under the
 * name "openai", and chat sends the common body with nothing added. The context window and vision
 * support are judged from the model id alone.
 */
#include "lm_bridge/openai_compat_provider.h"

#include <array>

#include "lm_bridge/request_body.h"
#include "platform/unicode_text.h"

namespace quorvel::lm_bridge {

namespace openai_compat {

std::uint64_t context_window(std::string_view model) {
  static constexpr std::array<std::string_view, 4> kSmall{"gpt-4", "gpt-4-32k", "gpt-3.5-turbo",
                                                          "gpt-3.5-turbo-16k"};
  // Only exact matches count. Example: "gpt-4-0613" matches none of the four and so gets 128000.
  for (auto id : kSmall) {
    if (model == id) {
      return 32768;
    }
  }
  return 128000;
}

bool supports_vision(std::string_view model) {
  const std::string lower = platform::to_lower(model);
  // The match is a case-insensitive substring test. "gpt-4o-mini" matches "gpt-4o", and
  // "My-Vision-7B" matches "vision".
  for (std::string_view marker : {"gpt-4o", "gpt-4-turbo", "vision", "claude-3"}) {
    if (lower.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace openai_compat

tl::expected<std::shared_ptr<OpenAiCompatProvider>, HttpError> OpenAiCompatProvider::create(
    std::string model, std::string base_url, std::optional<std::string> api_key,
    std::chrono::milliseconds time_limit) {
  return create_provider<OpenAiCompatProvider>("openai", std::move(model), std::move(base_url),
                                               std::move(api_key), time_limit);
}

std::uint64_t OpenAiCompatProvider::context_window() const {
  return openai_compat::context_window(core_.model);
}

bool OpenAiCompatProvider::supports_vision() const {
  return openai_compat::supports_vision(core_.model);
}

tl::expected<ChatStream, LlmError> OpenAiCompatProvider::chat(
    std::optional<std::string_view> system, const std::vector<conversation::Tool>& tools,
    const std::vector<conversation::Message>& messages, const ChatSettings& settings,
    const CancelHandle& cancel) const {
  const auto body =
      build_chat_body(core_.model, system, tools, messages, settings, nlohmann::json::object());
  // settings.stream decides whether the reply is read as an event stream or as one whole JSON
  // body.
  return send_chat_request(core_, body, settings.stream, cancel);
}

}  // namespace quorvel::lm_bridge
