/*
 * Maps a reply's finish_reason text to a FinishReason by looking it up in a fixed table. An absent
 * text gives none without logging, and an unmatched text is logged as a warning.
 */
#include "lm_bridge/finish_reason_parser.h"

#include <array>
#include <utility>

#include "platform/debug_text.h"
#include "platform/log.h"

namespace quorvel::lm_bridge {

std::optional<conversation::FinishReason> parse_finish_reason(
    std::optional<std::string_view> text) {
  using conversation::FinishReason;
  if (!text) {
    return std::nullopt;
  }
  // Two wire texts, sensitive and content_filter, both map to ContentFilter. Because the compare
  // is exact, a text such as "Stop" matches nothing.
  static constexpr std::array<std::pair<std::string_view, FinishReason>, 7> table = {{
      {"stop", FinishReason::Stop},
      {"length", FinishReason::Length},
      {"sensitive", FinishReason::ContentFilter},
      {"content_filter", FinishReason::ContentFilter},
      {"tool_calls", FinishReason::ToolCalls},
      {"model_context_window_exceeded", FinishReason::ContextWindowExceeded},
      {"network_error", FinishReason::NetworkError},
  }};
  for (const auto& [wire, reason] : table) {
    if (*text == wire) {
      return reason;
    }
  }
  platform::log_warn(kOpenAiCommonLogTarget,
                     "Unrecognized finish_reason {}; treating the turn as finished",
                     platform::debug_quote(*text));
  return std::nullopt;
}

}  // namespace quorvel::lm_bridge
