/*
 * Runs one user request as a series of turn passes. Notices queued by the cron store and the
 * background manager are first pushed as user messages. The first pass then sends the input as the
 * prompt, and each later pass sends a goal continuation prompt as a system message when one is
 * given. Each pass calls agent_loop::run_turn and then charges the goal store for that pass's
 * tokens and steady-clock time. The loop ends after one pass when there is no goal store, when the
 * store reports a block or is no longer active, or after kMaxPasses; the conversation is then
 * persisted and the last outcome returned.
 */
#include <chrono>
#include <utility>

#include "agent_core/agent/agent.h"
#include "agent_core/agent_loop/run_turn.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/planning/cron_store.h"
#include "agent_core/planning/goal_store.h"
#include "platform/cancel_flag.h"
#include "platform/clock.h"

namespace quorvel::agent_core {

namespace {

// Begins the system message that records why the goal store stopped the run.
constexpr std::string_view kGoalBlockedPrefix = "Goal blocked: ";

std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  // A zero or negative span, such as from a clock that did not move, charges nothing instead of
  // wrapping when cast to unsigned.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::vector<std::string> Agent::take_notices() {
  std::vector<std::string> notices;
  // With takes_notices off, queued notices stay in their stores for a later taker.
  if (!takes_notices) return notices;
  // The cron list becomes the base and background notifications are appended to it, so fired jobs
  // come first.
  if (tool_context.cron) notices = tool_context.cron->drain_fired();
  if (tool_context.background) {
    for (auto& notice : tool_context.background->drain_notifications()) {
      notices.push_back(std::move(notice));
    }
  }
  return notices;
}

tl::expected<TurnOutcome, AgentError> Agent::run(std::string_view input, CancelHandle cancel,
                                                 SharedAgentModel model, StreamSinks sinks) {
  for (auto& notice : take_notices()) {
    conversation.push_user_text(std::move(notice));
  }

  fill_service_handles(tool_context);

  std::string owned_input(input);
  platform::Clock& time = clock ? *clock : platform::real_clock();
  // Each charge covers only the time since the one before, so a goal pays once for every
  // millisecond of a run of several passes.
  auto last_charge = time.steady_now();
  const auto goals = tool_context.goals;
  ToolVisibility tool_visible;
  if (goals) {
    tool_visible = [goals](std::string_view name) { return goals->tool_visible(name); };
  }

  std::optional<TurnOutcome> last;
  for (std::uint32_t pass = 1; pass <= kMaxPasses; ++pass) {
    // Checked before each pass, so a flag set between passes returns Interrupted before anything
    // more is pushed.
    if (cancel && cancel->is_set()) {
      return tl::unexpected(AgentError::interrupted());
    }
    if (pass == 1) {
      conversation.push_prompt(std::move(owned_input));
    } else if (auto prompt = goal_continuation_prompt()) {
      conversation.push(
          conversation::Message::text(conversation::Role::System, std::move(*prompt)));
    }

    auto outcome = agent_loop::run_turn(TurnInput{
        .context = conversation,
        .registry = tool_registry,
        .tool_context = tool_context,
        .permission_policy = *permission_policy,
        .cancel = cancel,
        .tool_event_sink = event_sink,
        .observers = observers,
        .max_steps = max_turns,
        .hold_for_background = hold_for_background,
        // A held turn takes what came meanwhile as a run's start does: a job's firing before the
        // end of the task it started.
        .take_notices = [this] { return take_notices(); },
        .model = model,
        .sinks = sinks,
        .tool_visible = tool_visible,
        .pacing = pacing,
    });
    if (!outcome) {
      return tl::unexpected(std::move(outcome.error()));
    }
    last = std::move(*outcome);

    const auto now = time.steady_now();
    const std::uint64_t elapsed_ms = whole_milliseconds(now - last_charge);
    last_charge = now;
    // Without a goal store, exactly one pass runs.
    if (!goals) break;
    // Every step of the turn spent tokens, not only the one that ended it.
    if (auto reason = goals->account_turn(last->turn_usage.total_tokens, elapsed_ms)) {
      conversation.push(conversation::Message::text(conversation::Role::System,
                                                    std::string(kGoalBlockedPrefix) + *reason));
      break;
    }
    // A goal that is still active after being charged starts another pass, up to kMaxPasses.
    if (!goals->active()) break;
  }

  if (auto persisted = conversation.persist(); !persisted) {
    return tl::unexpected(std::move(persisted.error()));
  }
  return std::move(*last);
}

}  // namespace quorvel::agent_core
