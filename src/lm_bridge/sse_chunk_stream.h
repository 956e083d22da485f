#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "lm_bridge/chat_stream.h"
#include "lm_bridge/http_client.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/sse_parser.h"
#include "lm_bridge/stream_events.h"
#include "lm_bridge/wire_types.h"

namespace quorvel::lm_bridge {

// What has arrived so far for one streamed tool call.
struct PartialToolCall {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> kind;
  std::optional<std::string> name;
};

// Turns the data payloads of one streamed reply into stream events. It keeps the tool calls of
// the whole reply, keyed by their index, so fragments of one call merge across chunks.
class StreamChunkDecoder {
 public:
  // Upper bound of one call's accumulated arguments.
  static constexpr std::size_t kDefaultMaxArgumentBytes = 32u << 20;

  explicit StreamChunkDecoder(std::size_t max_argument_bytes = kDefaultMaxArgumentBytes)
      : max_argument_bytes_(max_argument_bytes) {}

  // One parser item: an SSE error becomes an EventSource error, "[DONE]" nothing, any other
  // event's data the events of decode_stream_chunk (or its Json error).
  std::vector<StreamItem> on_event(const SseItem& item);

  // The events of one data payload, or the payload's error: Json when it is no valid chunk,
  // Provider when it is an error object the server sent in place of a chunk.
  tl::expected<std::vector<StreamEvent>, LlmError> decode_stream_chunk(std::string_view data);

 private:
  tl::expected<void, LlmError> apply_tool_call_delta(const StreamToolCallDelta& delta,
                                                     std::vector<StreamEvent>& out);

  std::size_t max_argument_bytes_;
  std::unordered_map<StreamIndexKey, PartialToolCall, StreamIndexKeyHash> calls_;
};

// The event stream of one streamed response: it pulls body bytes as the consumer asks for
// events, so each event is handed out as soon as its bytes have arrived. The stream ends at the
// end of the body, after a transport failure (reported as an item first), or after an error
// object the server sent inside the stream. A reply is complete once its finish reason or
// "[DONE]" has arrived: a body that breaks off or ends before that gives an ApiConnection item
// (retryable, as a connection lost early is), never a quiet end; the request's own time limit
// gives an EventSource item, a cancelled transfer a Cancelled item. Once the reply is complete,
// a transfer that is cancelled or breaks off ends the stream quietly, so the reply is kept.
class SseChunkStream : public EventStream {
 public:
  explicit SseChunkStream(std::unique_ptr<HttpResponse> body);

  std::optional<StreamItem> next() override;

 private:
  std::unique_ptr<HttpResponse> body_;
  SseParser parser_;
  StreamChunkDecoder decoder_;
  std::deque<StreamItem> queue_;
  std::vector<SseItem> parsed_;
  bool ended_ = false;
  bool complete_ = false;
};

// A ChatStream with empty summary fields over a successful streamed response.
ChatStream make_sse_chat_stream(std::unique_ptr<HttpResponse> body);

}  // namespace quorvel::lm_bridge
