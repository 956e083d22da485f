#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/agent_loop/llm_adapter.h"
#include "agent_core/agent_loop/retry.h"
#include "agent_core/context/collection_helpers.h"
#include "agent_core/tools/tool_handler.h"
#include "agent_core/tools/tool_registry.h"
#include "conversation/finish_reason.h"
#include "conversation/message.h"
#include "lm_bridge/token_usage.h"

namespace quorvel::agent_core {

class ConversationContext;

namespace permissions {
class PermissionPolicy;
}

// A step of the turn began (after the step limit and the cancel flag were checked).
struct TurnStepStarted {
  std::uint32_t step = 0;
  friend bool operator==(const TurnStepStarted&, const TurnStepStarted&) = default;
};
// A reply of the step arrived with this finish reason.
struct TurnFinishReason {
  std::uint32_t step = 0;
  std::optional<conversation::FinishReason> finish_reason;
  friend bool operator==(const TurnFinishReason&, const TurnFinishReason&) = default;
};
// The provider rejected the tool exchange; the step resends with the strict projection.
struct TurnStructuralRetry {
  std::uint32_t step = 0;
  friend bool operator==(const TurnStructuralRetry&, const TurnStructuralRetry&) = default;
};
using TurnEvent = std::variant<TurnStepStarted, TurnFinishReason, TurnStructuralRetry>;

// Observers of a turn; each is optional (null) and is called on the turn's thread.
using TurnObserver = std::shared_ptr<const std::function<void(const TurnEvent&)>>;
// Sees the tool list that a step offers.
using ToolsObserver = std::shared_ptr<
    const std::function<void(std::uint32_t step, const std::vector<conversation::Tool>&)>>;
// Sees every reply of the turn before the turn acts on it.
using ResponseObserver = std::shared_ptr<const std::function<void(const ModelReply&)>>;
// Asked whether a reply without tool calls takes the turn on to another step.
using ContinuePredicate = std::shared_ptr<const std::function<bool(const ModelReply&)>>;

struct TurnObservers {
  TurnObserver on_event;
  ToolsObserver on_tools;
  ResponseObserver on_response;
  ContinuePredicate continue_turn;
};

// Everything one turn works with. The caller builds it anew for every turn.
struct TurnInput {
  // The agent's conversation, exclusively the turn's while it runs.
  ConversationContext& context;
  SharedToolRegistry registry{};
  const ToolContext& tool_context;
  permissions::PermissionPolicy& permission_policy;
  CancelHandle cancel{};
  ToolEventSink tool_event_sink{};
  TurnObservers observers{};
  std::uint32_t max_steps = 100;
  // A turn that would end first waits while the tool context's background subagents run, and
  // goes on when `take_notices` then gives any (each becomes a user message, in its order).
  bool hold_for_background = false;
  std::function<std::vector<std::string>()> take_notices{};
  SharedAgentModel model{};
  StreamSinks sinks{};
  // Whether a tool may be offered now: the agent answers from its goal store (empty: every
  // tool). Called while the registry's lock is held.
  ToolVisibility tool_visible{};
  retry::RetryPacing pacing{};
};

// How a turn ended well.
struct TurnOutcome {
  // The usage of the reply that ended the turn.
  lm_bridge::TokenUsage usage;
  // Summed over every reply the turn received, discarded ones included.
  lm_bridge::TokenUsage turn_usage;
  // The final reply's message, already in the history.
  conversation::Message message;
  std::optional<std::string> response_id;
  std::optional<conversation::FinishReason> finish_reason;
  // Steps taken, the last one included.
  std::uint32_t steps = 0;
};

}  // namespace quorvel::agent_core
