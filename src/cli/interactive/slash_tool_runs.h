#pragma once

#include <string>

#include "cli/run/command_context.h"
#include "cli/interactive/slash_command.h"
#include "cli/interactive/slash_reply.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::cli {

// The interactive commands that run a tool for the user, without the model: a fresh tool
// object, called once with the agent's tool context. The call passes no permission check of
// its own (what the tool does inside follows its own rules) and leaves no trace in the history
// or the records. The agent is held only to copy its context, so the MCP tools that arrive
// while a long swarm runs are still registered. The reply is the tool's text and error flag.

// "/web": the web_search tool on the query.
[[nodiscard]] SlashReply run_web_search(const CommandContext& state, const std::string& query,
                                        const platform::CancelFlag& cancel);
// "/skill": the skill tool on the agent's skills, recording the use in its active skills.
[[nodiscard]] SlashReply run_skill(const CommandContext& state, const slash::Skill& skill,
                                   const platform::CancelFlag& cancel);
// "/swarm": the agent_swarm tool on the state's current profiles.
[[nodiscard]] SlashReply run_swarm(const CommandContext& state, const slash::Swarm& swarm,
                                   const platform::CancelFlag& cancel);

}  // namespace quorvel::cli
