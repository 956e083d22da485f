/*
 * Converts conversation messages and tools into OpenAI wire structs, then into request JSON.
 * message_to_openai splits a message's parts into a content value and a separate reasoning string
 * and copies its tool calls and tools. The write_* functions then serialize those structs, leaving
 * absent members out. nlohmann objects keep keys sorted, so the order of assignment does not
 * affect the output.
 */
#include "lm_bridge/openai_messages.h"

#include <utility>

namespace quorvel::lm_bridge {
namespace {

using conversation::ContentPart;
using nlohmann::json;

// Example: ("image_url", u) gives {"image_url":{"url":u},"type":"image_url"}.
json media_object(std::string_view type, const std::string& url) {
  json object = json::object();
  object[std::string(type)] = json::object({{"url", url}});
  object["type"] = type;
  return object;
}

OpenAiToolCall tool_call_to_openai(const conversation::ToolCall& call) {
  // A call without arguments sends "" rather than leaving the member out.
  return OpenAiToolCall{
      call.id,
      call.type == conversation::ToolCallKind::BuiltinFunction ? "builtin_function" : "function",
      OpenAiToolCallFunction{call.name, call.arguments.value_or(std::string())}};
}

OpenAiMessage message_to_openai(const conversation::Message& message) {
  OpenAiMessage wire;
  wire.role = std::string(conversation::role_name(message.role));
  json parts = json::array();
  // Counts text parts to decide below whether content may be sent as a plain string.
  std::size_t text_parts = 0;
  for (const auto& part : message.content) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, ContentPart::Text>) {
            ++text_parts;
            parts.push_back(json{{"text", value.text}, {"type", "text"}});
          } else if constexpr (std::is_same_v<T, ContentPart::Think>) {
            // Think parts never enter `parts`. They are joined in order with no separator into
            // reasoning_content.
            if (wire.reasoning_content) {
              wire.reasoning_content->append(value.think);
            } else {
              wire.reasoning_content = value.think;
            }
          } else if constexpr (std::is_same_v<T, ContentPart::ImageUrl>) {
            parts.push_back(media_object("image_url", value.image_url.url));
          } else if constexpr (std::is_same_v<T, ContentPart::AudioUrl>) {
            parts.push_back(media_object("audio_url", value.audio_url.url));
          } else {
            parts.push_back(media_object("video_url", value.video_url.url));
          }
        },
        part.value);
  }
  // A lone text part becomes a plain string. Example: [text "hi"] gives "hi", [text "hi", image]
  // gives an array of two, a lone image gives an array of one, and reasoning only leaves content
  // absent.
  if (parts.size() == 1 && text_parts == 1) {
    wire.content = std::move(parts[0]["text"]);
  } else if (!parts.empty()) {
    wire.content = std::move(parts);
  }
  // The member is set only when there are calls, so the writer omits it for messages without any.
  if (!message.tool_calls.empty()) {
    wire.tool_calls.emplace();
    wire.tool_calls->reserve(message.tool_calls.size());
    for (const auto& call : message.tool_calls) {
      wire.tool_calls->push_back(tool_call_to_openai(call));
    }
  }
  // Copied as-is, so an absent id stays absent.
  wire.tool_call_id = message.tool_call_id;
  if (!message.tools.empty()) {
    wire.tools.emplace();
    wire.tools->reserve(message.tools.size());
    for (const auto& tool : message.tools) {
      wire.tools->push_back(tool_to_openai(tool));
    }
  }
  return wire;
}

}  // namespace

std::vector<OpenAiMessage> to_openai_messages(std::optional<std::string_view> system,
                                              const std::vector<conversation::Message>& messages) {
  std::vector<OpenAiMessage> wire;
  wire.reserve(messages.size() + (system ? 1 : 0));
  if (system) {
    OpenAiMessage first;
    first.role = "system";
    // A given system prompt is sent even when empty, as "" content.
    first.content = std::string(*system);
    wire.push_back(std::move(first));
  }
  for (const auto& message : messages) {
    wire.push_back(message_to_openai(message));
  }
  return wire;
}

OpenAiTool tool_to_openai(const conversation::Tool& tool) {
  // The "$" stays in the name that is sent. Description and parameters are dropped.
  if (tool.name.starts_with('$')) {
    return OpenAiTool{"builtin_function", OpenAiFunction{tool.name, std::nullopt, std::nullopt}};
  }
  return OpenAiTool{"function", OpenAiFunction{tool.name, tool.description, tool.parameters}};
}

std::vector<json> to_openai_tools(const std::vector<conversation::Tool>& tools) {
  std::vector<json> wire;
  wire.reserve(tools.size());
  for (const auto& tool : tools) {
    wire.push_back(write_openai_tool(tool_to_openai(tool)));
  }
  return wire;
}

json write_openai_message(OpenAiMessage message) {
  json object = json::object();
  if (message.content) {
    // Content is either a string or an array of parts and is moved as it stands.
    object["content"] = std::move(*message.content);
  }
  if (message.reasoning_content) {
    object["reasoning_content"] = std::move(*message.reasoning_content);
  }
  // The role is the one member always written.
  object["role"] = std::move(message.role);
  if (message.tool_call_id) {
    object["tool_call_id"] = std::move(*message.tool_call_id);
  }
  if (message.tool_calls) {
    json calls = json::array();
    for (auto& call : *message.tool_calls) {
      calls.push_back(write_openai_tool_call(std::move(call)));
    }
    object["tool_calls"] = std::move(calls);
  }
  if (message.tools) {
    json tools = json::array();
    for (auto& tool : *message.tools) {
      tools.push_back(write_openai_tool(std::move(tool)));
    }
    object["tools"] = std::move(tools);
  }
  return object;
}

json write_openai_tool(OpenAiTool tool) {
  json object = json::object();
  object["function"] = write_openai_function(std::move(tool.function));
  object["type"] = std::move(tool.type);
  return object;
}

json write_openai_function(OpenAiFunction function) {
  json object = json::object();
  if (function.description) {
    object["description"] = std::move(*function.description);
  }
  object["name"] = std::move(function.name);
  if (function.parameters) {
    object["parameters"] = std::move(*function.parameters);
  }
  return object;
}

json write_openai_tool_call(OpenAiToolCall call) {
  json object = json::object();
  object["function"] = write_openai_tool_call_function(std::move(call.function));
  object["id"] = std::move(call.id);
  object["type"] = std::move(call.type);
  return object;
}

json write_openai_tool_call_function(OpenAiToolCallFunction function) {
  json object = json::object();
  // Both members are always written, even when arguments is "".
  object["arguments"] = std::move(function.arguments);
  object["name"] = std::move(function.name);
  return object;
}

}  // namespace quorvel::lm_bridge
