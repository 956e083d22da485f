/*
 * Recovers a conversation that overflowed the model's context window, one stage per call of
 * summarize_history. The first stage evicts the oldest history with a target of eight tenths of
 * the window. The second uses seven tenths with evict_oldest's flag set. The third replaces
 * history with a summary written by the model. The caller keeps the stage and calls again after
 * each overflow; once a summary succeeds, the stage is Exhausted and later calls fail with
 * ApiContextOverflow.
 */
#include "agent_core/agent_loop/overflow_recovery.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/context/conversation_context.h"
#include "platform/unicode_text.h"

namespace quorvel::agent_core::agent_loop {

const std::string_view kSummaryPrompt =
    "Summarize the following conversation history so the assistant can continue the task without "
    "asking the user to repeat themselves. Include: what has been decided, what steps remain, any "
    "obstacles or open questions, and any pre-committed work. Focus on the forward plan, not just "
    "the next immediate step. Keep it concise.";

namespace {

using conversation::Message;
using lm_bridge::LlmError;

// window × tenths ÷ 10, the product saturating.
std::uint64_t share_of_window(std::uint64_t window, std::uint64_t tenths) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The overflow test comes before the multiplication, and a window above max/tenths saturates.
  // For example, a window of 128000 and 8 tenths give 102400.
  const std::uint64_t product = window > kMax / tenths ? kMax : window * tenths;
  return product / 10;
}

tl::expected<void, LlmError> summarize(const AgentModel& model, ConversationContext& context,
                                       const CancelHandle& cancel) {
  // Works on a copy, so dropping exchanges to fit the request never touches the real history; only
  // compaction changes it.
  std::vector<Message> working = context.history();
  if (working.empty()) {
    return {};
  }
  std::uint32_t tries = 0;
  while (true) {
    std::vector<Message> request;
    request.push_back(
        Message::text(conversation::Role::User,
                      fmt::format("{}\n\n{}", kSummaryPrompt, render_transcript(working))));
    auto answer = model.generate_text(std::move(request), kSummaryMaxTokens, cancel);
    if (!answer) {
      // An overflow of the summary request itself drops the copy's oldest exchange and retries, at
      // most kSummaryShrinkPasses times and only while two or more messages remain. Any other
      // error, including a cancel, is returned at once.
      if (answer.error().kind() == LlmError::Kind::ApiContextOverflow && working.size() >= 2 &&
          tries < kSummaryShrinkPasses) {
        ++tries;
        working = drop_oldest_exchange(std::move(working));
        continue;
      }
      return tl::unexpected(std::move(answer.error()));
    }
    const std::string_view trimmed = platform::trim_white_space(*answer);
    if (!trimmed.empty()) {
      context.compact_with_summary(std::string(trimmed));
      return {};
    }
    // A blank answer counts against the same cap as an overflow, so a model that keeps answering
    // blank is not asked without end.
    if (working.size() > 1 && tries < kSummaryShrinkPasses) {
      ++tries;
      working = drop_oldest_exchange(std::move(working));
      continue;
    }
    // Once the tries are spent, a whitespace-only answer is still passed on untrimmed, while an
    // empty one leaves history as it was; both cases return success.
    if (!answer->empty()) {
      // Compaction stands a blank summary in for a missing one.
      context.compact_with_summary(*answer);
    }
    return {};
  }
}

}  // namespace

tl::expected<void, LlmError> summarize_history(const AgentModel& model, OverflowStage& stage,
                                               ConversationContext& context,
                                               const CancelHandle& cancel) {
  const std::uint64_t window = context.context_window();
  switch (stage) {
    case OverflowStage::Trim80:
      (void)context.evict_oldest(share_of_window(window, 8), false);
      stage = OverflowStage::Trim70ToolResultsFirst;
      return {};
    case OverflowStage::Trim70ToolResultsFirst:
      (void)context.evict_oldest(share_of_window(window, 7), true);
      stage = OverflowStage::Summary;
      return {};
    case OverflowStage::Summary: {
      auto done = summarize(model, context, cancel);
      // Only a successful summary moves on; on failure the stage stays at Summary, so the next
      // call tries the summary again.
      if (done) {
        stage = OverflowStage::Exhausted;
      }
      return done;
    }
    case OverflowStage::Exhausted:
      break;
  }
  // Exhausted falls through to here: no stage is left, so the overflow is reported.
  return tl::unexpected(LlmError(LlmError::ApiContextOverflow{}));
}

}  // namespace quorvel::agent_core::agent_loop
