#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/agent_loop/agent_error.h"
#include "agent_core/agent_loop/tool_dedup.h"
#include "agent_core/permissions/permission_policy.h"
#include "agent_core/tools/tool_handler.h"
#include "agent_core/tools/tool_registry.h"
#include "conversation/message.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core::tool_call {

// The tool-result messages of one reply's calls, in call order, and whether the turn is to stop.
struct BatchResult {
  std::vector<conversation::Message> messages;
  bool stop_turn = false;
};

// Carries out the tool calls of one model reply. Every call is prepared under the registry's
// lock; then, one by one in call order, duplicates are set aside, unknown tools and invalid
// arguments refused, and the policy's rules, mode and approvals applied, so that every approval
// question comes before anything runs. The admitted calls run in waves of calls without
// conflicting file accesses; duplicates get a copy of the first identical call's result.
// Fails only with InvalidArguments (argument text that is not JSON; nothing has happened then)
// and Interrupted (the user answered Cancel; nothing has run).
[[nodiscard]] tl::expected<BatchResult, AgentError> execute_batch(
    std::vector<conversation::ToolCall> calls, LockedToolRegistry& registry,
    const ToolContext& context, permissions::PermissionPolicy& policy,
    std::shared_ptr<platform::CancelFlag> cancel, ToolDedup& dedup, ToolEventSink event_sink);

// The refusal texts the model reads.
[[nodiscard]] std::string invalid_arguments_text(std::string_view tool_name,
                                                 const AgentError& error);
[[nodiscard]] std::string permission_denied_text(std::string_view tool_name);
[[nodiscard]] std::string user_rejected_text(std::string_view tool_name);
inline constexpr std::string_view kLostOriginalText =
    "Tool call deduplicated but original result was lost";

}  // namespace quorvel::agent_core::tool_call
