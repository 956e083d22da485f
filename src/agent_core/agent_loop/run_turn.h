#pragma once

#include <string_view>
#include <tl/expected.hpp>

#include "agent_core/agent_loop/agent_error.h"
#include "agent_core/agent_loop/turn_types.h"

namespace quorvel::agent_core::agent_loop {

inline constexpr std::string_view kRunTurnLogTarget = "agent_core::agent_loop::run_turn";

// Runs one user turn: model steps until a reply without tool calls, a tool result that stops the
// turn, the step limit, a cancellation or an error. Appends the turn's messages to the context's
// history; what was appended stays there when the turn fails.
[[nodiscard]] tl::expected<TurnOutcome, AgentError> run_turn(TurnInput input);

}  // namespace quorvel::agent_core::agent_loop
