#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/agent/agent.h"

namespace quorvel::agent_core {

class ProfileRegistry;

// Subagents run at most this far below the main agent: its subagents at depth 1 may start
// subagents of their own, those at depth 2 may not, so a swarm of swarms cannot multiply without
// end.
inline constexpr std::uint32_t kMaxSubagentDepth = 2;
inline constexpr std::string_view kSubagentNestingLimitText =
    "Subagent nesting limit reached: subagents may start subagents only two levels below the "
    "main agent.";

// The tool error for an agent or agent_swarm call of an agent that may start no subagents; none
// when it may.
[[nodiscard]] std::optional<ToolOutput> subagent_nesting_refusal(const ToolContext& caller);

// The system prompt of a subagent whose profile has none.
inline constexpr std::string_view kSubagentFallbackPrompt = "You are a helpful assistant subagent.";

// A fresh agent for a subagent of the agent whose tool context is `parent`, one level deeper: the
// parent's working folder, permission mode and plan-mode flag; copies of its allowed folders and
// search URL; shares of its background task manager, cron store, user interaction and subagent
// model. Everything else is its own. It leaves the shared stores' notices to the parent, whose
// model has not seen them yet.
[[nodiscard]] Agent make_subagent(const ToolContext& parent, std::string system_prompt);

// "Subagent personality/profile. Available profiles: {}" with the registry's names.
[[nodiscard]] std::string profile_parameter_description(const ProfileRegistry& profiles);

// The "prompt" argument when it is a non-empty JSON string.
[[nodiscard]] std::optional<std::string> prompt_argument(const nlohmann::json& arguments);

// The "profile" argument when it is a JSON string (even an empty one), else "default".
[[nodiscard]] std::string profile_argument(const nlohmann::json& arguments);

}  // namespace quorvel::agent_core
