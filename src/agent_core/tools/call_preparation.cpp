/*
 * Turns one tool call of a model reply into a PreparedToolCall. The argument text is parsed under
 * a depth bound, and the named tool is looked up so it can report the paths the call touches. Only
 * argument parsing can fail. Too deep and too many values get their own messages, and any other
 * parse error passes the parser's message on.
 */
#include "agent_core/tools/call_preparation.h"

#include <fmt/format.h>

#include "agent_core/tools/tool_registry.h"
#include "conversation/outside_json.h"
#include "platform/unicode_text.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;

tl::expected<json, AgentError> parse_arguments(const std::optional<std::string>& text) {
  // Absent text and text that is only white space both become the empty object, so a tool without
  // parameters can be called with nothing.
  if (!text || platform::trim_white_space(*text).empty()) {
    return json::object();
  }
  // The arguments are rendered and compared recursively later on, so their nesting is bounded
  // while they are read.
  auto value = conversation::parse_outside_json(
      *text, {.max_depth = static_cast<std::size_t>(kMaxArgumentDepth)});
  if (value) return std::move(*value);
  if (value.error().kind == conversation::OutsideJsonError::Kind::TooDeep) {
    return tl::make_unexpected(AgentError::invalid_arguments(
        fmt::format("arguments nest more than {} levels deep", kMaxArgumentDepth)));
  }
  if (value.error().kind == conversation::OutsideJsonError::Kind::TooManyValues) {
    return tl::make_unexpected(AgentError::invalid_arguments(
        fmt::format("arguments hold more than {} values", conversation::kMaxStoredNodes)));
  }
  return tl::make_unexpected(AgentError::invalid_arguments(std::move(value.error().message)));
}

}  // namespace

tl::expected<PreparedToolCall, AgentError> prepare_tool_call(const ToolRegistry& registry,
                                                             conversation::ToolCall call) {
  auto arguments = parse_arguments(call.arguments);
  if (!arguments) {
    return tl::make_unexpected(std::move(arguments.error()));
  }
  PreparedToolCall prepared;
  prepared.call_id = std::move(call.id);
  prepared.tool_name = std::move(call.name);
  prepared.arguments = std::move(*arguments);
  // The lookup uses the exact name. affected_paths runs only when a handler is found, so an
  // unknown tool gets empty accesses plus its refusal text.
  prepared.handler = registry.get(prepared.tool_name);
  if (prepared.handler) {
    prepared.accesses = prepared.handler->affected_paths(prepared.arguments);
  } else {
    prepared.unknown_tool_text = fmt::format("Tool \"{}\" not found", prepared.tool_name);
  }
  return prepared;
}

}  // namespace quorvel::agent_core
