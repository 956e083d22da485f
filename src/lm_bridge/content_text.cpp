/*
 * Extracts the plain text of message content: content_text_parts collects views of the Text parts
 * in order, and message_text concatenates them.
 */
#include "lm_bridge/content_text.h"

namespace quorvel::lm_bridge {

// The views point into parts, so they last only while parts is alive and unchanged.
std::vector<std::string_view> content_text_parts(
    const std::vector<conversation::ContentPart>& parts) {
  std::vector<std::string_view> texts;
  for (const auto& part : parts) {
    if (const auto* text = part.as_text()) {
      texts.emplace_back(*text);
    }
  }
  return texts;
}

std::string message_text(const conversation::Message& message) {
  std::string joined;
  for (auto text : content_text_parts(message.content)) {
    joined.append(text);
  }
  return joined;
}

}  // namespace quorvel::lm_bridge
