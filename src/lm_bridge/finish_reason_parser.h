#pragma once

#include <optional>
#include <string_view>

#include "conversation/finish_reason.h"

namespace quorvel::lm_bridge {

inline constexpr std::string_view kOpenAiCommonLogTarget = "lm_bridge::providers::openai_common";

// The finish reason a reply's "finish_reason" text names, compared exactly. An unknown text gives
// none and a warning; an absent text gives none quietly.
std::optional<conversation::FinishReason> parse_finish_reason(std::optional<std::string_view> text);

}  // namespace quorvel::lm_bridge
