/*
 * Turns a complete, non-streamed chat reply into the same ChatStream a streamed reply yields, so
 * callers read both alike. response_to_events queues the first choice's text, reasoning and tool
 * calls as events, in that order. It puts usage and finish reason on the stream itself, and
 * ReadyEventStream hands the queued events out one by one.
 */
#include "lm_bridge/non_streamed.h"

#include "lm_bridge/finish_reason_parser.h"
#include "lm_bridge/token_usage.h"
#include "lm_bridge/tool_call_ids.h"

namespace quorvel::lm_bridge {

std::optional<StreamItem> ReadyEventStream::next() {
  // Once the queue is empty, every further call returns nullopt.
  if (events_.empty()) {
    return std::nullopt;
  }
  // Each event is moved out, so it is delivered exactly once.
  StreamItem item = std::move(events_.front());
  events_.pop_front();
  return item;
}

ChatStream response_to_events(OpenAiResponse response) {
  using conversation::ContentPart;
  using conversation::ToolCall;
  using conversation::ToolCallKind;

  ChatStream stream;
  stream.response_id = std::move(response.id);
  std::deque<StreamEvent> events;
  // With no choices, only the response id is set and the stream yields no events.
  if (!response.choices.empty()) {
    auto& choice = response.choices.front();
    auto& message = choice.message;
    // Non-string content, such as an array of parts, is skipped, and empty text gives no event.
    if (message.content && message.content->is_string()) {
      auto& text = message.content->get_ref<std::string&>();
      if (!text.empty()) {
        events.emplace_back(StreamEvent::Content{ContentPart::text(std::move(text))});
      }
    }
    if (message.reasoning_content && !message.reasoning_content->empty()) {
      events.emplace_back(
          StreamEvent::Content{ContentPart::think(std::move(*message.reasoning_content))});
    }
    if (message.tool_calls) {
      for (auto& wire : *message.tool_calls) {
        ToolCall call;
        call.id = clean_tool_call_id(wire.id);
        // Any type other than "builtin_function", an empty one included, becomes Function.
        call.type = wire.type == "builtin_function" ? ToolCallKind::BuiltinFunction
                                                    : ToolCallKind::Function;
        call.name = std::move(wire.function.name);
        call.arguments = std::move(wire.function.arguments);
        events.emplace_back(StreamEvent::ToolCallDelta{std::move(call)});
      }
    }
    // Usage on the choice wins over the top-level usage. With neither, a default TokenUsage is
    // set, so a reply with choices always carries usage.
    if (choice.usage) {
      stream.usage = token_usage_from_wire(*choice.usage);
    } else if (response.usage) {
      stream.usage = token_usage_from_wire(*response.usage);
    } else {
      stream.usage = TokenUsage{};
    }
    if (choice.finish_reason) {
      stream.finish_reason = parse_finish_reason(*choice.finish_reason);
      // The raw text is kept beside the parsed reason; it is moved only after parsing has read it.
      stream.finish_reason_text = std::move(choice.finish_reason);
    }
  }
  stream.events = std::make_unique<ReadyEventStream>(std::move(events));
  return stream;
}

}  // namespace quorvel::lm_bridge
