#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "lm_bridge/json_error.h"

namespace quorvel::lm_bridge {

// Records of a chat-completion reply as read off the wire. Numbers of kind "JSON number" are held
// in a nlohmann::json whose number type records the kind: unsigned for a non-negative integer,
// signed for a negative one, float for everything else.

struct OpenAiTokenDetails {
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> audio_tokens;
};

struct OpenAiUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<OpenAiTokenDetails> prompt_tokens_details;
  std::optional<OpenAiTokenDetails> completion_tokens_details;
};

struct OpenAiFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> parameters;
};

struct OpenAiTool {
  std::string type;
  OpenAiFunction function;
};

struct OpenAiToolCallFunction {
  std::string name;
  std::string arguments;
};

struct OpenAiToolCall {
  std::string id;
  std::string type;
  OpenAiToolCallFunction function;
};

struct OpenAiMessage {
  std::string role;
  // Any JSON value but null: a string, or an array of parts, or whatever the server sent.
  std::optional<nlohmann::json> content;
  std::optional<std::vector<OpenAiToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiTool>> tools;
};

struct OpenAiChoice {
  OpenAiMessage message;
  std::optional<std::string> finish_reason;
  std::optional<OpenAiUsage> usage;
};

struct OpenAiResponse {
  std::string id;
  std::vector<OpenAiChoice> choices;
  std::optional<OpenAiUsage> usage;
};

struct StreamFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct StreamToolCallDelta {
  nlohmann::json index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<StreamFunctionDelta> function;
};

struct StreamDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<StreamToolCallDelta>> tool_calls;
};

struct StreamChoice {
  StreamDelta delta;
  std::optional<std::string> finish_reason;
  std::optional<OpenAiUsage> usage;
};

struct StreamChunk {
  std::optional<std::string> id;
  std::vector<StreamChoice> choices;
  std::optional<OpenAiUsage> usage;
};

// Strict readers: exactly one JSON document (white space around it allowed), keys compared
// exactly, unknown keys skipped, a record key given twice rejected, read values nested at most
// 127 levels. Any broken rule fails the whole document.
[[nodiscard]] tl::expected<OpenAiResponse, JsonError> parse_openai_response(std::string_view text);
[[nodiscard]] tl::expected<StreamChunk, JsonError> parse_stream_chunk(std::string_view text);

}  // namespace quorvel::lm_bridge
