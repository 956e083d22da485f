#pragma once

#include <deque>

#include "lm_bridge/chat_stream.h"
#include "lm_bridge/wire_types.h"

namespace quorvel::lm_bridge {

// An event stream over events known in advance: never blocks, never fails.
class ReadyEventStream : public EventStream {
 public:
  explicit ReadyEventStream(std::deque<StreamEvent> events) : events_(std::move(events)) {}

  std::optional<StreamItem> next() override;

 private:
  std::deque<StreamEvent> events_;
};

// A whole reply as the same ChatStream a streamed one gives: text, reasoning and tool calls as
// events; usage, response id and finish reason in the summary fields. Only the first choice is
// read.
ChatStream response_to_events(OpenAiResponse response);

}  // namespace quorvel::lm_bridge
