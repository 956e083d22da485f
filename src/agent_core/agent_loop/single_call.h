#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent_core/agent_loop/tool_scheduler.h"
#include "agent_core/tools/tool_handler.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core::tool_call {

// "Tool execution cancelled": what a call answers when the run is cancelled while it runs.
inline constexpr std::string_view kCancelledText = "Tool execution cancelled";

// One admitted call, run when driven: sends Progress(Running), runs the tool on a thread of its
// own and waits for it or for `cancel`, whichever comes first (checked in random order when both
// are there). On cancellation the call answers "Tool execution cancelled" at once; the tool's
// thread keeps what it needs alive until the tool returns, and its late events and result are
// dropped. A call driven after `cancel` was set does not start the tool at all and answers the
// same. The output passes the result hook, then Finished is sent. Creating it does nothing.
[[nodiscard]] PendingCall execute_cancellable(ToolHandle tool, ToolContext context,
                                              std::shared_ptr<platform::CancelFlag> cancel,
                                              std::string call_id, std::string tool_name,
                                              nlohmann::json arguments);

// A call refused without running: completes with `result` and sends no event.
[[nodiscard]] PendingCall ready_result(CallResult result);

}  // namespace quorvel::agent_core::tool_call
