#pragma once

#include "cli/run/command_context.h"
#include "cli/interactive/slash_command.h"
#include "cli/interactive/slash_reply.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::cli {

// Carries out one interactive command on the session's state and gives the text to show. It
// never fails (every failure is a reply with the error flag set), prints nothing, starts no
// model turn and never ends the loop. Takes the agent's lock only for each read or update; with
// the goal store, the agent's lock comes first. `cancel` is the session's Ctrl-C signal, which
// a command that runs a tool passes on.
[[nodiscard]] SlashReply handle_slash_command(SlashCommand command, CommandContext& state,
                                              const platform::CancelFlag& cancel);

}  // namespace quorvel::cli
