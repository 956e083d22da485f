#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "cli/run/command_context.h"
#include "cli/base/environment.h"
#include "cli/interactive/slash_reply.h"

namespace quorvel::cli {

// "/provider" and "/model": builds the client through the same resolution as start-up (the
// options' model, base URL and key count only for the options' own provider), wraps it with the
// session's generation settings and makes it the model of later runs and of the subagent tools.
// The options record the new provider and model, without the base URL and key when the provider
// changed; back at the start-up provider (or the configuration's), the base URL and key that
// start-up found for it count again. The agent's context limits follow the new window, and a
// history too big for it is evicted at once; the provider-side web search and the GLM family's
// search and reader clients follow the provider. A provider that cannot be built changes nothing.
[[nodiscard]] SlashReply switch_provider(CommandContext& state,
                                         const std::optional<std::string>& provider,
                                         const std::optional<std::string>& model,
                                         const Environment& env = process_environment(),
                                         std::ostream* warnings = nullptr);

}  // namespace quorvel::cli
