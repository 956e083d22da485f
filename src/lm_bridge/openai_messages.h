#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "conversation/message.h"
#include "lm_bridge/wire_types.h"

namespace quorvel::lm_bridge {

// The conversation as wire messages: a system message first when `system` is given (even
// empty), then one per message in order. Hidden flags are not looked at: the context's
// projection has already left those messages out.
std::vector<OpenAiMessage> to_openai_messages(std::optional<std::string_view> system,
                                              const std::vector<conversation::Message>& messages);

// A "$" tool is provider-executed: "builtin_function" with its name alone. Any other tool is a
// "function" with name, description and parameters, all always present.
OpenAiTool tool_to_openai(const conversation::Tool& tool);

// tool_to_openai of each tool, written as JSON.
std::vector<nlohmann::json> to_openai_tools(const std::vector<conversation::Tool>& tools);

// Writers of the request form. Absent optional members are left out, never written as null;
// the objects keep their keys in byte order.
nlohmann::json write_openai_message(OpenAiMessage message);
nlohmann::json write_openai_tool(OpenAiTool tool);
nlohmann::json write_openai_function(OpenAiFunction function);
nlohmann::json write_openai_tool_call(OpenAiToolCall call);
nlohmann::json write_openai_tool_call_function(OpenAiToolCallFunction function);

}  // namespace quorvel::lm_bridge
