/*
 * Reads OpenAI-style chat replies and stream chunks into wire structs. Each read_* function pairs
 * JSON keys with members in a static table of Field entries, each with a value reader and
 * optionally kRequired, and hands it to read_record, which walks one object's tokens and calls the
 * nested readers for sub-objects and lists. parse_with ties it together: it reads the whole text
 * as one strict document, runs a top-level reader from the root token, and turns the first reader
 * error it reports into a JsonError with a line and column.
 */
#include "lm_bridge/wire_types.h"

#include <array>
#include <cstddef>
#include <limits>

#include "conversation/strict_record.h"
#include "lm_bridge/strict_json_document.h"

namespace quorvel::lm_bridge {
namespace {

using conversation::strict_json::Field;
using conversation::strict_json::kRequired;
using conversation::strict_json::list_into;
using conversation::strict_json::optional_list_into;
using conversation::strict_json::optional_record_into;
using conversation::strict_json::optional_string_value;
using conversation::strict_json::read_record;
using conversation::strict_json::Reader;
using conversation::strict_json::record_into;
using conversation::strict_json::string_value;
using conversation::strict_json::TokenKind;
using conversation::strict_json::value_into;

std::optional<std::optional<std::uint64_t>> optional_u64(Reader& reader, std::size_t i,
                                                         std::size_t) {
  // Accepts any unsigned value up to the 64-bit maximum; "u64" is the type named in its error
  // messages.
  return reader.read_optional_unsigned(i, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Any JSON value but null, which gives none.
std::optional<std::optional<nlohmann::json>> optional_json(Reader& reader, std::size_t i,
                                                           std::size_t depth) {
  // A null value yields a present outer optional holding none; the outer none is kept for failure.
  if (reader.at(i).kind == TokenKind::Null) return std::optional<nlohmann::json>();
  auto value = reader.read_value(i, depth);
  // A failed read leaves its error in the reader and returns the outer none.
  if (!value) return std::nullopt;
  return std::optional<nlohmann::json>(std::move(*value));
}

// A JSON number, holding the kind it was written as.
std::optional<nlohmann::json> number(Reader& reader, std::size_t i, std::size_t depth) {
  // The value is read as written, so an index of 1 and one of 1.0 keep different JSON number kinds
  // for stream_index_key.
  switch (reader.at(i).kind) {
    case TokenKind::Unsigned:
    case TokenKind::Integer:
    case TokenKind::Float:
      return reader.read_value(i, depth);
    default:
      // Any other token records a type error naming "a JSON number".
      reader.fail_type(i, "a JSON number");
      return std::nullopt;
  }
}

bool read_token_details(Reader& reader, std::size_t i, std::size_t depth, OpenAiTokenDetails& out) {
  using T = OpenAiTokenDetails;
  // No detail count is required; each reads as an optional unsigned.
  static constexpr std::array<Field<T>, 3> kFields = {{
      {"cached_tokens", value_into<&T::cached_tokens, optional_u64>},
      {"reasoning_tokens", value_into<&T::reasoning_tokens, optional_u64>},
      {"audio_tokens", value_into<&T::audio_tokens, optional_u64>},
  }};
  // The quoted struct name is the type name used in this record's error messages.
  return read_record(reader, i, depth, "struct OpenAiTokenDetails", kFields, out);
}

bool read_usage(Reader& reader, std::size_t i, std::size_t depth, OpenAiUsage& out) {
  using T = OpenAiUsage;
  // Every count and both detail records may be absent; token_usage_from_wire turns the absent
  // counts into 0.
  static constexpr std::array<Field<T>, 5> kFields = {{
      {"prompt_tokens", value_into<&T::prompt_tokens, optional_u64>},
      {"completion_tokens", value_into<&T::completion_tokens, optional_u64>},
      {"total_tokens", value_into<&T::total_tokens, optional_u64>},
      {"prompt_tokens_details",
       optional_record_into<&T::prompt_tokens_details, read_token_details>},
      {"completion_tokens_details",
       optional_record_into<&T::completion_tokens_details, read_token_details>},
  }};
  return read_record(reader, i, depth, "struct OpenAiUsage", kFields, out);
}

bool read_tool_call_function(Reader& reader, std::size_t i, std::size_t depth,
                             OpenAiToolCallFunction& out) {
  using T = OpenAiToolCallFunction;
  // Both keys are required strings, so arguments must arrive as JSON text and not as an object.
  static constexpr std::array<Field<T>, 2> kFields = {{
      {"name", value_into<&T::name, string_value>, kRequired},
      {"arguments", value_into<&T::arguments, string_value>, kRequired},
  }};
  return read_record(reader, i, depth, "struct OpenAiToolCallFunction", kFields, out);
}

bool read_tool_call(Reader& reader, std::size_t i, std::size_t depth, OpenAiToolCall& out) {
  using T = OpenAiToolCall;
  static constexpr std::array<Field<T>, 3> kFields = {{
      {"id", value_into<&T::id, string_value>, kRequired},
      {"type", value_into<&T::type, string_value>, kRequired},
      {"function", record_into<&T::function, read_tool_call_function>, kRequired},
  }};
  return read_record(reader, i, depth, "struct OpenAiToolCall", kFields, out);
}

bool read_function(Reader& reader, std::size_t i, std::size_t depth, OpenAiFunction& out) {
  using T = OpenAiFunction;
  // Only the name is required; parameters may be any JSON value, and null reads as absent.
  static constexpr std::array<Field<T>, 3> kFields = {{
      {"name", value_into<&T::name, string_value>, kRequired},
      {"description", value_into<&T::description, optional_string_value>},
      {"parameters", value_into<&T::parameters, optional_json>},
  }};
  return read_record(reader, i, depth, "struct OpenAiFunction", kFields, out);
}

bool read_tool(Reader& reader, std::size_t i, std::size_t depth, OpenAiTool& out) {
  using T = OpenAiTool;
  static constexpr std::array<Field<T>, 2> kFields = {{
      {"type", value_into<&T::type, string_value>, kRequired},
      {"function", record_into<&T::function, read_function>, kRequired},
  }};
  return read_record(reader, i, depth, "struct OpenAiTool", kFields, out);
}

bool read_message(Reader& reader, std::size_t i, std::size_t depth, OpenAiMessage& out) {
  using T = OpenAiMessage;
  // Only role is required; content may be any JSON value, and tool_calls and tools are lists of
  // records.
  static constexpr std::array<Field<T>, 6> kFields = {{
      {"role", value_into<&T::role, string_value>, kRequired},
      {"content", value_into<&T::content, optional_json>},
      {"tool_calls", optional_list_into<&T::tool_calls, read_tool_call>},
      {"tool_call_id", value_into<&T::tool_call_id, optional_string_value>},
      {"reasoning_content", value_into<&T::reasoning_content, optional_string_value>},
      {"tools", optional_list_into<&T::tools, read_tool>},
  }};
  return read_record(reader, i, depth, "struct OpenAiMessage", kFields, out);
}

bool read_choice(Reader& reader, std::size_t i, std::size_t depth, OpenAiChoice& out) {
  using T = OpenAiChoice;
  // A full-reply choice needs a whole message, unlike a stream choice, which needs a delta.
  static constexpr std::array<Field<T>, 3> kFields = {{
      {"message", record_into<&T::message, read_message>, kRequired},
      {"finish_reason", value_into<&T::finish_reason, optional_string_value>},
      {"usage", optional_record_into<&T::usage, read_usage>},
  }};
  return read_record(reader, i, depth, "struct OpenAiChoice", kFields, out);
}

bool read_response(Reader& reader, std::size_t i, std::size_t depth, OpenAiResponse& out) {
  using T = OpenAiResponse;
  // The id and the choices list are both required in a full reply.
  static constexpr std::array<Field<T>, 3> kFields = {{
      {"id", value_into<&T::id, string_value>, kRequired},
      {"choices", list_into<&T::choices, read_choice>, kRequired},
      {"usage", optional_record_into<&T::usage, read_usage>},
  }};
  return read_record(reader, i, depth, "struct OpenAiResponse", kFields, out);
}

bool read_function_delta(Reader& reader, std::size_t i, std::size_t depth,
                         StreamFunctionDelta& out) {
  using T = StreamFunctionDelta;
  // Either part may be missing, since a delta can carry just a fragment of a call.
  static constexpr std::array<Field<T>, 2> kFields = {{
      {"name", value_into<&T::name, optional_string_value>},
      {"arguments", value_into<&T::arguments, optional_string_value>},
  }};
  return read_record(reader, i, depth, "struct StreamFunctionDelta", kFields, out);
}

bool read_tool_call_delta(Reader& reader, std::size_t i, std::size_t depth,
                          StreamToolCallDelta& out) {
  using T = StreamToolCallDelta;
  // The index must be a number but may be of any kind; id, type and function are optional in each
  // fragment.
  static constexpr std::array<Field<T>, 4> kFields = {{
      {"index", value_into<&T::index, number>, kRequired},
      {"id", value_into<&T::id, optional_string_value>},
      {"type", value_into<&T::type, optional_string_value>},
      {"function", optional_record_into<&T::function, read_function_delta>},
  }};
  return read_record(reader, i, depth, "struct StreamToolCallDelta", kFields, out);
}

bool read_delta(Reader& reader, std::size_t i, std::size_t depth, StreamDelta& out) {
  using T = StreamDelta;
  // Every member is optional, since a delta may carry only part of a message.
  static constexpr std::array<Field<T>, 4> kFields = {{
      {"role", value_into<&T::role, optional_string_value>},
      {"content", value_into<&T::content, optional_string_value>},
      {"reasoning_content", value_into<&T::reasoning_content, optional_string_value>},
      {"tool_calls", optional_list_into<&T::tool_calls, read_tool_call_delta>},
  }};
  return read_record(reader, i, depth, "struct StreamDelta", kFields, out);
}

bool read_stream_choice(Reader& reader, std::size_t i, std::size_t depth, StreamChoice& out) {
  using T = StreamChoice;
  static constexpr std::array<Field<T>, 3> kFields = {{
      {"delta", record_into<&T::delta, read_delta>, kRequired},
      {"finish_reason", value_into<&T::finish_reason, optional_string_value>},
      {"usage", optional_record_into<&T::usage, read_usage>},
  }};
  return read_record(reader, i, depth, "struct StreamChoice", kFields, out);
}

bool read_chunk(Reader& reader, std::size_t i, std::size_t depth, StreamChunk& out) {
  using T = StreamChunk;
  // Unlike the full reply, no key of a chunk is marked kRequired.
  static constexpr std::array<Field<T>, 3> kFields = {{
      {"id", value_into<&T::id, optional_string_value>},
      {"choices", list_into<&T::choices, read_stream_choice>},
      {"usage", optional_record_into<&T::usage, read_usage>},
  }};
  return read_record(reader, i, depth, "struct StreamChunk", kFields, out);
}

template <typename T, typename Read>
tl::expected<T, JsonError> parse_with(std::string_view text, Read read) {
  auto doc = read_json_document(text);
  // A document that does not parse is returned with the error, line and column from
  // read_json_document.
  if (!doc) return tl::unexpected(std::move(doc.error()));
  Reader reader(*doc, kReplyReaderStyle);
  // Value-initialized, so every member that read_record does not set keeps its default.
  T out{};
  // Token 0 is the document's root value, read at depth 1.
  if (!read(reader, 0, 1, out)) {
    auto error = reader.error();
    return tl::unexpected(JsonError{std::move(error.description), error.line, error.column});
  }
  return out;
}

}  // namespace

tl::expected<OpenAiResponse, JsonError> parse_openai_response(std::string_view text) {
  // A full, non-streamed reply.
  return parse_with<OpenAiResponse>(text, read_response);
}

tl::expected<StreamChunk, JsonError> parse_stream_chunk(std::string_view text) {
  // The JSON of one stream event's data.
  return parse_with<StreamChunk>(text, read_chunk);
}

}  // namespace quorvel::lm_bridge
