/*
 * Hides the bearer token passed to an MCP server's authenticate tool, whether the arguments are
 * parsed JSON, raw JSON text or the tool calls of a message. The text path parses, redacts through
 * the JSON path and dumps again.
 */
#include "conversation/credential_arguments.h"

#include "conversation/outside_json.h"

namespace quorvel::conversation {

bool carries_credential(std::string_view tool_name) {
  constexpr std::string_view kPrefix = "mcp__";
  constexpr std::string_view kSuffix = "__authenticate";
  // The strict > requires at least one character between the parts. "mcp____authenticate" (19
  // characters, both parts alone) does not match, while "mcp__x__authenticate" does.
  return tool_name.size() > kPrefix.size() + kSuffix.size() && tool_name.starts_with(kPrefix) &&
         tool_name.ends_with(kSuffix);
}

nlohmann::json redact_arguments(std::string_view tool_name, const nlohmann::json& arguments) {
  if (!carries_credential(tool_name) || !arguments.is_object() || !arguments.contains("token")) {
    return arguments;
  }
  nlohmann::json copy = arguments;
  copy["token"] = kRedacted;
  return copy;
}

std::string redact_arguments_text(std::string_view tool_name, std::string_view arguments) {
  if (!carries_credential(tool_name)) return std::string(arguments);
  // Text that cannot be read is hidden whole: it may still hold the token.
  auto parsed = conversation::parse_outside_json(arguments);
  if (!parsed || !parsed->is_object()) return std::string(kRedacted);
  return redact_arguments(tool_name, *parsed)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool redact_tool_calls(Message& message) {
  bool changed = false;
  for (auto& call : message.tool_calls) {
    if (!carries_credential(call.name) || !call.arguments) continue;
    call.arguments = redact_arguments_text(call.name, *call.arguments);
    changed = true;
  }
  return changed;
}

}  // namespace quorvel::conversation
