#include "agent_core/agent_loop/run_turn.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "agent_core/agent_loop/overflow_recovery.h"
#include "agent_core/agent_loop/retry.h"
#include "agent_core/agent_loop/tool_call.h"
#include "agent_core/agent_loop/tool_dedup.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/context/collection_helpers.h"
#include "agent_core/context/conversation_context.h"
#include "agent_core/context/tool_disclosure.h"
#include "agent_core/context/tool_selection_state.h"
#include "lm_bridge/llm_error.h"
#include "platform/cancel_flag.h"
#include "platform/log.h"

namespace quorvel::agent_core::agent_loop {
namespace {

using conversation::FinishReason;
using conversation::Message;
using conversation::Tool;
using lm_bridge::LlmError;

constexpr std::string_view kSelectToolsName = "select_tools";
constexpr auto kBackgroundPollSlice = std::chrono::milliseconds(100);

// The turn's view of its input, with the optional handles made concrete.
struct Turn {
  explicit Turn(TurnInput& input)
      : in(input),
        selection(input.tool_context.tool_selection ? input.tool_context.tool_selection
                                                    : std::make_shared<ToolSelectionState>()),
        registry(input.registry ? input.registry : std::make_shared<LockedToolRegistry>()),
        cancel(input.cancel ? input.cancel : std::make_shared<platform::CancelFlag>()) {}

  TurnInput& in;
  std::shared_ptr<ToolSelectionState> selection;
  SharedToolRegistry registry;
  CancelHandle cancel;
  OverflowStage overflow_stage = OverflowStage::Trim80;
  ToolDedup dedup;
  std::uint32_t steps = 0;
  lm_bridge::TokenUsage turn_usage;

  [[nodiscard]] bool cancelled() const { return cancel->is_set(); }

  void notify(const TurnEvent& event) const {
    if (in.observers.on_event) {
      (*in.observers.on_event)(event);
    }
  }

  // Tells the model, through a system message, which deferred tools came and went.
  void announce_deferred_tools() {
    ToolCatalog catalog = registry->with([](ToolRegistry& tools) {
      ToolCatalog entries;
      for (const Tool& tool : tools.deferred_tools()) {
        entries.emplace(tool.name, tool.description);
      }
      return entries;
    });
    // The registry's lock is released before the selection's is taken: never both here.
    auto announcement = selection->with([&catalog](ToolSelection& state) {
      return tool_disclosure::render_catalog(state.announced, catalog);
    });
    for (auto& message : announcement) {
      in.context.push(std::move(message));
    }
  }

  // The visible tools the goal store lets through, select_tools while anything is deferred, and
  // the deferred tools that select_tools has loaded.
  std::vector<Tool> offered_tools() {
    return registry->with([this](ToolRegistry& tools) {
      const bool any_deferred = !tools.deferred_names().empty();
      std::vector<Tool> offered = offered_tools_collect(tools.visible_tools(), in.tool_visible);
      if (any_deferred) {
        if (ToolHandle select = tools.get(kSelectToolsName)) {
          offered.push_back(select->definition());
        }
      }
      auto loaded = selection->with([](ToolSelection& state) { return state.loaded; });
      if (!loaded.empty()) {
        const auto deferred = tools.deferred_tools();
        for (const std::string& name : loaded) {
          for (const Tool& tool : deferred) {
            if (tool.name == name) {
              offered.push_back(tool);
              break;
            }
          }
        }
      }
      // A tool that keeps its schema as text (an MCP server's) gets the schema's tree here, for
      // this request only.
      for (Tool& tool : offered) {
        if (!tool.parameters.is_null()) continue;
        if (ToolHandle handle = tools.get(tool.name)) tool = handle->offered_definition();
      }
      return offered;
    });
  }

  tl::expected<ModelReply, LlmError> request(const std::vector<Message>& messages,
                                             const std::vector<Tool>& tools) const {
    return retry::with_retry(*in.model, messages, tools, in.sinks, cancel, in.pacing);
  }

  // Waits while background subagents run, then turns pending notices into user messages. True
  // when any arrived, so the turn goes on.
  tl::expected<bool, AgentError> hold_for_background() {
    const auto& background = in.tool_context.background;
    if (!background) {
      return false;
    }
    while (background->running_count() > 0) {
      if (cancelled() || cancel->wait_for(kBackgroundPollSlice)) {
        return tl::unexpected(AgentError::interrupted());
      }
    }
    if (!in.take_notices) {
      return false;
    }
    auto notices = in.take_notices();
    for (auto& notice : notices) {
      in.context.push_user_text(std::move(notice));
    }
    return !notices.empty();
  }

  TurnOutcome outcome(ModelReply reply) const {
    TurnOutcome out;
    out.usage = reply.usage;
    out.turn_usage = turn_usage;
    out.message = std::move(reply.message);
    out.response_id = std::move(reply.response_id);
    out.finish_reason = reply.finish_reason;
    out.steps = steps;
    return out;
  }
};

}  // namespace

tl::expected<TurnOutcome, AgentError> run_turn(TurnInput input) {
  if (!input.model) {
    return tl::unexpected(AgentError::config("the turn has no model"));
  }
  Turn turn(input);
  ConversationContext& context = input.context;

  while (true) {
    if (turn.steps >= input.max_steps) {
      return tl::unexpected(AgentError::max_turns_exceeded());
    }
    const std::uint32_t step = turn.steps++;
    if (turn.cancelled()) {
      return tl::unexpected(AgentError::interrupted());
    }
    turn.notify(TurnStepStarted{step});
    context.enforce_limit();
    turn.announce_deferred_tools();
    // What the step starts from (the input, notices, announcements, a summary) is final: on disk
    // before the model is asked, so a process killed meanwhile can be resumed from it.
    if (auto recorded = context.persist(); !recorded) {
      return tl::unexpected(std::move(recorded.error()));
    }
    const std::vector<Tool> tools = turn.offered_tools();
    if (input.observers.on_tools) {
      (*input.observers.on_tools)(step, tools);
    }

    auto reply = turn.request(context.project_default(), tools);
    if (!reply) {
      LlmError error = std::move(reply.error());
      if (lm_bridge::is_tool_sequence_error(error)) {
        platform::log_warn(kRunTurnLogTarget,
                           "Tool-exchange structural error from provider; retrying with orphan "
                           "tool results removed");
        turn.notify(TurnStructuralRetry{step});
        reply = turn.request(context.project_strict(), tools);
        if (!reply) {
          return tl::unexpected(AgentError::llm(std::move(reply.error())));
        }
      } else if (error.kind() == LlmError::Kind::ApiContextOverflow) {
        auto recovered = summarize_history(*input.model, turn.overflow_stage, context, turn.cancel);
        if (!recovered) {
          return tl::unexpected(AgentError::llm(std::move(recovered.error())));
        }
        continue;
      } else {
        return tl::unexpected(AgentError::llm(std::move(error)));
      }
    }

    ModelReply r = std::move(*reply);
    lm_bridge::add_token_usage(turn.turn_usage, r.usage);
    if (input.observers.on_response) {
      (*input.observers.on_response)(r);
    }
    turn.notify(TurnFinishReason{step, r.finish_reason});

    if (r.finish_reason == FinishReason::ContextWindowExceeded) {
      platform::log_warn(kRunTurnLogTarget,
                         "Provider reported a context-window overrun; compacting");
      auto recovered = summarize_history(*input.model, turn.overflow_stage, context, turn.cancel);
      if (!recovered) {
        return tl::unexpected(AgentError::llm(std::move(recovered.error())));
      }
      continue;
    }
    if (r.finish_reason == FinishReason::NetworkError) {
      return tl::unexpected(AgentError::llm(
          LlmError(LlmError::ApiConnection{"provider reported finish_reason=network_error"})));
    }

    if (!r.tool_calls.empty()) {
      context.push(r.message);
      std::vector<conversation::ToolCall> calls = std::move(r.tool_calls);
      r.tool_calls.clear();
      const std::vector<conversation::ToolCall> kept = calls;
      auto result = tool_call::execute_batch(std::move(calls), *turn.registry, input.tool_context,
                                             input.permission_policy, turn.cancel, turn.dedup,
                                             input.tool_event_sink);
      if (!result) {
        platform::log_warn(kRunTurnLogTarget,
                           "Tool batch failed; synthesizing abandoned results for {} call(s)",
                           kept.size());
        context.push_abandoned_results(kept);
        // The batch's own failure is the one to report; the exchange stays queued for the
        // caller's last write.
        if (auto recorded = context.persist(); !recorded) {
          platform::log_warn(kRunTurnLogTarget, "could not record the abandoned exchange: {}",
                             recorded.error().display());
        }
        return tl::unexpected(std::move(result.error()));
      }
      for (auto& message : result->messages) {
        auto pushed = context.push_tool_result(std::move(message));
        if (!pushed) {
          return tl::unexpected(std::move(pushed.error()));
        }
      }
      // The calls and their results are written together once the batch has answered, so the
      // records never hold calls whose effects they do not show.
      if (auto recorded = context.persist(); !recorded) {
        return tl::unexpected(std::move(recorded.error()));
      }
      if (result->stop_turn) {
        platform::log_info(kRunTurnLogTarget, "Turn stopped by tool result at step {}", step);
        return turn.outcome(std::move(r));
      }
      continue;
    }

    // The history takes the message itself and the reply a copy of it only once its records line
    // is written: a long reply is not held three times at once.
    context.push(std::move(r.message));
    // A final answer may be followed by a long wait for background work.
    if (auto recorded = context.persist(); !recorded) {
      return tl::unexpected(std::move(recorded.error()));
    }
    r.message = context.history().back();
    if (r.finish_reason == FinishReason::ToolCalls) {
      context.push_assistant_text(
          fmt::format("(continuing after {})", conversation::debug_name(FinishReason::ToolCalls)));
      continue;
    }
    if (input.observers.continue_turn && (*input.observers.continue_turn)(r)) {
      continue;
    }
    if (input.hold_for_background) {
      auto held = turn.hold_for_background();
      if (!held) {
        return tl::unexpected(std::move(held.error()));
      }
      if (*held) {
        continue;
      }
    }
    return turn.outcome(std::move(r));
  }
}

}  // namespace quorvel::agent_core::agent_loop
