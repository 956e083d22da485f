#pragma once

#include <memory>
#include <optional>
#include <string>

#include "conversation/finish_reason.h"
#include "lm_bridge/stream_events.h"
#include "lm_bridge/token_usage.h"

namespace quorvel::lm_bridge {

// What a successful chat call gives. A streamed reply leaves the summary fields empty and
// delivers usage and finish as events; a whole reply fills them.
struct ChatStream {
  std::optional<TokenUsage> usage;
  std::optional<std::string> response_id;
  std::optional<std::string> finish_reason_text;
  std::unique_ptr<EventStream> events;
  std::optional<conversation::FinishReason> finish_reason;

  // The next item of `events`; none at the end (or when there is no event stream at all).
  std::optional<StreamItem> next() { return events ? events->next() : std::nullopt; }
};

}  // namespace quorvel::lm_bridge
