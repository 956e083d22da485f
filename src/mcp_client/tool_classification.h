#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_core/tools/tool_handler.h"
#include "conversation/message.h"
#include "mcp_client/mcp_client.h"

namespace quorvel::mcp_client {

// An MCP tool's approval kind, from words in its qualified name and description (lower-cased,
// plain substrings) and from its annotations. Words that destroy, write or run commands, and a
// destructive hint, are weighed before words of the network and of reading, so a tool named like
// "web_delete" is not taken for a harmless search. First match of: a command word ->
// "run_command"; a write word or destructiveHint -> "write_file"; a network word -> "silent";
// readOnlyHint or a read word -> "read_file"; otherwise "write_file".
[[nodiscard]] std::string mcp_approval_kind(const conversation::Tool& definition,
                                            const std::optional<McpToolAnnotations>& annotations);

// The permission targets of an MCP tool: at most one entry on ".", a read or an execute. First
// match of: destructiveHint, a command word or a write word -> execute; readOnlyHint -> read
// when a path word is there, else none; a network word -> none; a read word -> read; otherwise
// execute.
[[nodiscard]] std::vector<agent_core::PathAccess> mcp_classify_tool(
    const conversation::Tool& definition, const std::optional<McpToolAnnotations>& annotations);

}  // namespace quorvel::mcp_client
