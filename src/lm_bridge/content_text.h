#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conversation/message.h"

namespace quorvel::lm_bridge {

// The texts of the Text parts, in order; Think and media parts are skipped.
std::vector<std::string_view> content_text_parts(
    const std::vector<conversation::ContentPart>& parts);

// The Text parts of a message joined with nothing between them; empty when it has none.
std::string message_text(const conversation::Message& message);

}  // namespace quorvel::lm_bridge
