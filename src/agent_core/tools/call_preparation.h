#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/agent_loop/agent_error.h"
#include "agent_core/tools/tool_handler.h"
#include "conversation/message.h"

namespace quorvel::agent_core {

class ToolRegistry;

// One tool call of a model reply, parsed and looked up, before anything is decided about it.
struct PreparedToolCall {
  std::string call_id;
  std::string tool_name;
  // What the tool declared for these arguments; empty for an unknown tool.
  std::vector<PathAccess> accesses;
  // Present exactly when no tool of that name is registered: `Tool "{}" not found`.
  std::optional<std::string> unknown_tool_text;
  nlohmann::json arguments;
  // Present exactly when `unknown_tool_text` is absent.
  ToolHandle handler;
};

// Values in tool-call arguments may nest this deep (the outermost value is level 1); deeper
// text is refused like text that is not JSON.
inline constexpr int kMaxArgumentDepth = 128;

// Parses the argument text (absent, or only white space: an empty object; anything else must be
// exactly one JSON value), looks the tool up by its exact name and asks it which paths the call
// touches. Only text that is not JSON fails, with InvalidArguments and the parser's message;
// an unknown tool is a prepared call carrying its refusal text. The caller holds the registry's
// lock.
[[nodiscard]] tl::expected<PreparedToolCall, AgentError> prepare_tool_call(
    const ToolRegistry& registry, conversation::ToolCall call);

}  // namespace quorvel::agent_core
