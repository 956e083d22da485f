#include "agent_core/tools/call_preparation.h"

#include <fmt/format.h>

#include <string_view>

#include "agent_core/tools/tool_registry.h"
#include "platform/unicode_text.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the model only needs
// what follows.
std::string parser_message(const json::exception& error) {
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

tl::expected<json, AgentError> parse_arguments(const std::optional<std::string>& text) {
  if (!text || platform::trim_white_space(*text).empty()) {
    return json::object();
  }
  // The arguments are rendered and compared recursively later on, so their nesting is bounded
  // while they are read (the parser itself does not recurse).
  bool too_deep = false;
  json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxArgumentDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  try {
    json value = json::parse(*text, limit_depth);
    if (too_deep) {
      return tl::make_unexpected(AgentError::invalid_arguments(
          fmt::format("arguments nest more than {} levels deep", kMaxArgumentDepth)));
    }
    return value;
  } catch (const json::exception& error) {
    return tl::make_unexpected(AgentError::invalid_arguments(parser_message(error)));
  }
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
  prepared.handler = registry.get(prepared.tool_name);
  if (prepared.handler) {
    prepared.accesses = prepared.handler->affected_paths(prepared.arguments);
  } else {
    prepared.unknown_tool_text = fmt::format("Tool \"{}\" not found", prepared.tool_name);
  }
  return prepared;
}

}  // namespace quorvel::agent_core
