#pragma once

#include <optional>
#include <string>

#include "cli/run/command_context.h"
#include "cli/interactive/slash_reply.h"

namespace quorvel::cli {

// The interactive commands that show the session's state, and "/title". Every text that came
// from outside (an index entry, a task's command, a server's name or failure) is shown with its
// control characters written out, so it cannot move the cursor or draw a line of its own. The
// listings never fail.

// "/sessions": the index newest first, or the one entry of `id`.
[[nodiscard]] SlashReply list_sessions(const CommandContext& state,
                                       const std::optional<std::string>& id);
// "/tasks": one line per background task of the agent.
[[nodiscard]] SlashReply list_tasks(const CommandContext& state);
// "/mcp": the session's MCP servers in configuration order with their states.
[[nodiscard]] SlashReply list_mcp_servers(const CommandContext& state);
// "/tools": the agent's tool names in registry order.
[[nodiscard]] SlashReply list_tools(const CommandContext& state);
// "/title": with `--session`, the session's title from now on (later runs record it too),
// written into the index at once when the session has an entry; a failure to write is dropped.
// Without `--session` nothing is kept.
[[nodiscard]] SlashReply set_session_title(CommandContext& state, std::string title);

}  // namespace quorvel::cli
