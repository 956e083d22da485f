/*
 * Turns a streamed chat-completion HTTP body into stream events. SseChunkStream reads body chunks
 * on demand and feeds them to SseParser. It passes each parsed item to StreamChunkDecoder and
 * queues what comes back. It also tracks whether the reply has completed, so a body that ends
 * early becomes a connection error. StreamChunkDecoder parses each data payload, merges tool-call
 * fragments across chunks and spots error objects sent inside the stream.
 */
#include "lm_bridge/sse_chunk_stream.h"

#include <fmt/format.h>

#include "conversation/outside_json.h"
#include "lm_bridge/error_body.h"
#include "lm_bridge/finish_reason_parser.h"
#include "lm_bridge/token_usage.h"
#include "lm_bridge/tool_call_ids.h"
#include "lm_bridge/wire_types.h"
#include "platform/secret_redaction.h"

namespace quorvel::lm_bridge {
namespace {

using conversation::ContentPart;
using conversation::ToolCall;
using conversation::ToolCallKind;

// The message of an error object sent in place of a chunk ({"error": {...}} or
// {"error": "..."}); none when the payload is no such object.
std::optional<std::string> in_stream_error_message(std::string_view data) {
  // A payload that does not parse as a JSON object is never treated as an error object.
  auto parsed = conversation::parse_outside_json(data);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const nlohmann::json& doc = *parsed;
  auto error = doc.find("error");
  // A null error member counts as absent, so {"error": null} with no choices yields no events and
  // no error.
  if (error == doc.end() || error->is_null()) {
    return std::nullopt;
  }
  if (error->is_string()) {
    return error->get<std::string>();
  }
  if (error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) {
      return message->get<std::string>();
    }
  }
  // An error that is neither a string nor an object with a string message is shown as compact
  // JSON, with invalid UTF-8 replaced instead of throwing.
  return error->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A reply whose body stopped before it was complete: a connection failure, which the retry
// rules try again.
StreamItem cut_short(std::string why) {
  return tl::unexpected(LlmError(LlmError::ApiConnection{std::move(why)}));
}

}  // namespace

std::vector<StreamItem> StreamChunkDecoder::on_event(const SseItem& item) {
  std::vector<StreamItem> out;
  if (const auto* error = std::get_if<SseError>(&item)) {
    out.emplace_back(tl::unexpected(LlmError(LlmError::EventSource{error->display()})));
    return out;
  }
  const auto& event = std::get<SseEvent>(item);
  // "[DONE]" carries no events; SseChunkStream notes it as completion on its own.
  if (event.data == "[DONE]") {
    return out;
  }
  auto events = decode_stream_chunk(event.data);
  if (!events) {
    out.emplace_back(tl::unexpected(std::move(events.error())));
    return out;
  }
  out.reserve(events->size());
  for (auto& e : *events) {
    out.emplace_back(std::move(e));
  }
  return out;
}

tl::expected<std::vector<StreamEvent>, LlmError> StreamChunkDecoder::decode_stream_chunk(
    std::string_view data) {
  auto chunk = parse_stream_chunk(data);
  if (!chunk) {
    return tl::unexpected(LlmError(LlmError::Json{std::move(chunk.error())}));
  }
  std::vector<StreamEvent> out;
  // A chunk with no choices is either the usage chunk that stream_options asks for or an error
  // object; anything else yields no events.
  if (chunk->choices.empty()) {
    if (chunk->usage) {
      out.emplace_back(StreamEvent::Usage{token_usage_from_wire(*chunk->usage)});
    } else if (auto message = in_stream_error_message(data)) {
      // A failure reported inside a 200 stream must not pass for a finished reply. Its text is
      // the peer's, as an error body's is: shown short, with no key the peer echoed.
      std::string text = platform::redact_secrets(*message);
      return tl::unexpected(
          LlmError(LlmError::Provider{shown_error_text(text, text.size(), false)}));
    }
    return out;
  }
  // Only the first choice is read; any further choices in the chunk are dropped.
  auto& choice = chunk->choices.front();
  auto& delta = choice.delta;
  if (delta.content && !delta.content->empty()) {
    out.emplace_back(StreamEvent::Content{ContentPart::text(std::move(*delta.content))});
  }
  if (delta.reasoning_content && !delta.reasoning_content->empty()) {
    out.emplace_back(StreamEvent::Content{ContentPart::think(std::move(*delta.reasoning_content))});
  }
  if (delta.tool_calls) {
    for (const auto& call : *delta.tool_calls) {
      if (auto applied = apply_tool_call_delta(call, out); !applied) {
        return tl::unexpected(std::move(applied.error()));
      }
    }
  }
  if (choice.finish_reason) {
    auto reason = parse_finish_reason(*choice.finish_reason);
    out.emplace_back(StreamEvent::Finish{reason, std::move(choice.finish_reason)});
  }
  // A top-level usage is preferred over one inside the choice, so each chunk gives at most one
  // Usage event.
  if (chunk->usage) {
    out.emplace_back(StreamEvent::Usage{token_usage_from_wire(*chunk->usage)});
  } else if (choice.usage) {
    out.emplace_back(StreamEvent::Usage{token_usage_from_wire(*choice.usage)});
  }
  // A chunk with a choice never decodes to zero events: one that carried nothing usable gives a
  // single empty text event.
  if (out.empty()) {
    out.emplace_back(StreamEvent::Content{ContentPart::text("")});
  }
  return out;
}

tl::expected<void, LlmError> StreamChunkDecoder::apply_tool_call_delta(
    const StreamToolCallDelta& delta, std::vector<StreamEvent>& out) {
  // The reader only accepts numbers here, so a key always exists.
  auto key = *stream_index_key(delta.index);
  // operator[] creates the entry on the first fragment of an index, so later fragments with the
  // same index merge into it.
  auto& call = calls_[key];
  if (delta.id) {
    call.id = delta.id;
  }
  if (delta.type) {
    call.kind = delta.type;
  }
  if (!delta.function) {
    return {};
  }
  const auto& function = *delta.function;
  if (function.arguments) {
    // The check comes before the append, so a call never holds more than max_argument_bytes_. With
    // the default of 32u << 20, that limit is 33554432 bytes.
    if (call.arguments.size() + function.arguments->size() > max_argument_bytes_) {
      return tl::unexpected(LlmError(LlmError::EventSource{fmt::format(
          "Parse error: tool call arguments longer than {} bytes", max_argument_bytes_)}));
    }
    call.arguments += *function.arguments;
  }
  // A fragment without a name emits only its new argument text. A fragment with a name emits a
  // full ToolCallDelta holding all the arguments gathered so far.
  if (!function.name) {
    if (function.arguments) {
      out.emplace_back(StreamEvent::ToolCallArguments{delta.index, *function.arguments});
    }
    return {};
  }
  call.name = function.name;
  ToolCall tool_call;
  tool_call.type = call.kind && *call.kind == "builtin_function" ? ToolCallKind::BuiltinFunction
                                                                 : ToolCallKind::Function;
  // With no id received yet for this index, the id is built from the index's JSON text, so index 0
  // gives "0" before clean_tool_call_id.
  tool_call.id = clean_tool_call_id(call.id ? *call.id : delta.index.dump());
  tool_call.name = *function.name;
  if (!call.arguments.empty()) {
    tool_call.arguments = call.arguments;
  }
  tool_call.index = delta.index;
  out.emplace_back(StreamEvent::ToolCallDelta{std::move(tool_call)});
  return {};
}

SseChunkStream::SseChunkStream(std::unique_ptr<HttpResponse> body) : body_(std::move(body)) {}

std::optional<StreamItem> SseChunkStream::next() {
  // Reads body chunks until at least one item is queued or the stream has ended; parsed_ is reused
  // on each round.
  while (queue_.empty()) {
    if (ended_) {
      return std::nullopt;
    }
    parsed_.clear();
    bool body_ended = false;
    auto chunk = body_->read_chunk();
    if (!chunk) {
      ended_ = true;
      // A reply that had finished loses nothing when its transfer is abandoned or breaks off
      // after it: the stream just ends.
      if (complete_) {
        continue;
      }
      const HttpErrorKind kind = chunk.error().kind;
      // Cancellation and other transport failures are queued directly. A time-out instead goes
      // through the parsed items, so the decoder reports it as an EventSource error.
      if (kind == HttpErrorKind::Cancelled) {
        queue_.emplace_back(tl::unexpected(LlmError(LlmError::Cancelled{})));
      } else if (kind == HttpErrorKind::Timeout) {
        parsed_.emplace_back(SseError{SseError::Kind::Transport, chunk.error().message});
      } else {
        queue_.emplace_back(cut_short(chunk.error().message));
      }
    } else if (!*chunk) {
      ended_ = true;
      body_ended = true;
      // An empty chunk marks the end of the body, and the parser flushes its last unterminated
      // line and any pending event.
      parser_.finish(parsed_);
    } else {
      parser_.feed(**chunk, parsed_);
    }
    for (const auto& item : parsed_) {
      // "[DONE]" is checked here because the decoder returns nothing for it.
      if (const auto* event = std::get_if<SseEvent>(&item); event && event->data == "[DONE]") {
        complete_ = true;
      }
      for (auto& out : decoder_.on_event(item)) {
        if (out && out->get_if<StreamEvent::Finish>()) {
          complete_ = true;
        }
        // What a body cut off halfway through an event leaves is part of the cut, reported
        // below.
        if (!out && body_ended && !complete_) {
          continue;
        }
        // An error object that the server sent inside the stream ends the stream. The body is
        // dropped and the parsed items not yet handled are discarded.
        const bool stops = !out && out.error().kind() == LlmError::Kind::Provider;
        queue_.push_back(std::move(out));
        if (stops) {
          ended_ = true;
          body_.reset();
          break;
        }
      }
      // ended_ alone cannot decide this, because it is also set at a normal end of body, where the
      // remaining items must still be decoded.
      if (ended_ && !body_) {
        break;
      }
    }
    // This also covers an end-of-body flush that yielded only the errors skipped above, so a
    // single ApiConnection item reports the cut.
    if (body_ended && !complete_) {
      // The connection closed early without saying so: the same failure as a body cut short.
      queue_.emplace_back(cut_short("the reply ended before its finish reason or [DONE]"));
    }
  }
  StreamItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

ChatStream make_sse_chat_stream(std::unique_ptr<HttpResponse> body) {
  ChatStream stream;
  stream.events = std::make_unique<SseChunkStream>(std::move(body));
  return stream;
}

}  // namespace quorvel::lm_bridge
