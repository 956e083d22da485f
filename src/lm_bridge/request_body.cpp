/*
 * Builds the JSON body of a chat-completion request. It writes the model, the messages in the
 * OpenAI wire form, the stream flag, any tools, the sampling settings and the token limit, and
 * lays the provider's extra keys over the top last.
 */
#include "lm_bridge/request_body.h"

#include "lm_bridge/openai_messages.h"

namespace quorvel::lm_bridge {

using nlohmann::json;

// A set max_completion_tokens wins even when max_tokens is also set; with neither set, the body
// gets no limit key.
std::optional<std::uint32_t> completion_token_limit(const ChatSettings& settings) {
  return settings.max_completion_tokens ? settings.max_completion_tokens : settings.max_tokens;
}

json build_chat_body(std::string_view model, std::optional<std::string_view> system,
                     const std::vector<conversation::Tool>& tools,
                     const std::vector<conversation::Message>& messages,
                     const ChatSettings& settings, const json& extra) {
  json body = json::object();
  body["model"] = model;
  json wire_messages = json::array();
  // A reference into the array, so the reserve and the pushes build it in place before it is moved
  // into the body.
  auto& array = wire_messages.get_ref<json::array_t&>();
  auto converted = to_openai_messages(system, messages);
  array.reserve(converted.size());
  for (auto& message : converted) {
    array.push_back(write_openai_message(std::move(message)));
  }
  body["messages"] = std::move(wire_messages);
  body["stream"] = settings.stream;
  if (!tools.empty()) {
    body["tools"] = to_openai_tools(tools);
    // tool_choice is written only together with a non-empty tool list.
    body["tool_choice"] = "auto";
  }
  // Widened to double: the written form is the shortest that reads back as that double, so a
  // 32-bit 0.7 shows as 0.699999988079071. A value that is not finite is written as null.
  if (settings.temperature) {
    body["temperature"] = static_cast<double>(*settings.temperature);
  }
  if (settings.top_p) {
    body["top_p"] = static_cast<double>(*settings.top_p);
  }
  if (const auto limit = completion_token_limit(settings)) {
    body["max_completion_tokens"] = *limit;
  }
  if (settings.do_sample) {
    body["do_sample"] = *settings.do_sample;
  }
  if (settings.stream) {
    // Asks for a usage chunk at the end, and only on streamed requests.
    body["stream_options"] = json{{"include_usage", true}};
  }
  if (extra.is_object()) {
    // This runs last, so an extra key such as "stream" or "model" replaces the value set above.
    for (const auto& [key, value] : extra.items()) {
      body[key] = value;
    }
  }
  return body;
}

}  // namespace quorvel::lm_bridge
