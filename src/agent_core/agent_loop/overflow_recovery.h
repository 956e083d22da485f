#pragma once

#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>

#include "agent_core/agent_loop/llm_adapter.h"
#include "lm_bridge/llm_error.h"

namespace quorvel::agent_core {

class ConversationContext;

namespace agent_loop {

// How far a turn has gone down the recovery ladder; a turn starts at Trim80 and never goes back.
enum class OverflowStage : std::uint8_t {
  Trim80,
  Trim70ToolResultsFirst,
  Summary,
  Exhausted,
};

// Opens every summary request (319 characters).
extern const std::string_view kSummaryPrompt;

// The completion limit of a summary request.
inline constexpr std::uint32_t kSummaryMaxTokens = 4096;
// Shortened retries of a summary request, after overflows or blank answers.
inline constexpr std::uint32_t kSummaryShrinkPasses = 5;

// Makes room after a context overflow by the next rung of the ladder: trim to 80 % of the
// window, trim to 70 % with tool results first, have the model summarise the history. `stage`
// moves down one rung on success only; an exhausted ladder fails with ApiContextOverflow.
[[nodiscard]] tl::expected<void, lm_bridge::LlmError> summarize_history(
    const AgentModel& model, OverflowStage& stage, ConversationContext& context,
    const CancelHandle& cancel);

}  // namespace agent_loop
}  // namespace quorvel::agent_core
