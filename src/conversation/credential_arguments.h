#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "conversation/message.h"

namespace quorvel::conversation {

// What stands in the place of a credential wherever a call is shown or stored.
inline constexpr std::string_view kRedacted = "[redacted]";

// Whether a tool's arguments carry a credential: the authenticate tool of an MCP server
// ("mcp__{server}__authenticate") takes a bearer token as "token". Such arguments never reach
// the console, the JSON events, a prompt or the records file as they are.
[[nodiscard]] bool carries_credential(std::string_view tool_name);

// The arguments with "token" replaced by kRedacted, for a tool that carries a credential;
// unchanged for any other tool.
[[nodiscard]] nlohmann::json redact_arguments(std::string_view tool_name,
                                              const nlohmann::json& arguments);

// The same for arguments as JSON text. Text that is not a whole JSON object (a streamed call's
// first fragment) may hold part of the token, so it becomes kRedacted as a whole.
[[nodiscard]] std::string redact_arguments_text(std::string_view tool_name,
                                                std::string_view arguments);

// Redacts the arguments of every call in `message` that carries a credential; false when there
// was none.
bool redact_tool_calls(Message& message);

}  // namespace quorvel::conversation
