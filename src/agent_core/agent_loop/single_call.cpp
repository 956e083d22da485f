#include "agent_core/agent_loop/single_call.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "agent_core/agent_loop/agent_error.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core::tool_call {

namespace {

// Shared by the waiting call and the tool's thread, which may outlive the call.
struct RunState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ToolOutput> output;
  bool cancelled = false;
  // Set once the call has answered without the tool; the tool's later events are dropped.
  bool abandoned = false;
};

ToolOutput run_tool(const ToolHandler& tool, nlohmann::json arguments, const ToolContext& context,
                    const std::string& call_id, const platform::CancelFlag& cancel) {
  try {
    return tool.call(std::move(arguments), context, call_id, cancel);
  } catch (const std::exception& error) {
    return ToolOutput::error(
        AgentError::tool_execution(fmt::format("tool task panicked: {}", error.what())).display());
  } catch (...) {
    return ToolOutput::error(AgentError::tool_execution("tool task panicked").display());
  }
}

// Neither the tool's result nor the cancellation has priority when both are there.
bool coin_flip() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

// The context the tool's thread runs with: its events stop once the call has been answered.
ToolContext runner_context(const ToolContext& context, const std::shared_ptr<RunState>& state) {
  ToolContext copy = context;
  if (copy.event_sink) {
    // The lock is held across the sink so that no event can start after the call was answered.
    copy.event_sink = [state, sink = context.event_sink](ToolEvent event) {
      std::lock_guard lock(state->mutex);
      if (!state->abandoned) {
        sink(std::move(event));
      }
    };
  }
  return copy;
}

ToolOutput run_until_cancelled(const ToolHandle& tool, const ToolContext& context,
                               const std::shared_ptr<platform::CancelFlag>& cancel,
                               const std::string& call_id, nlohmann::json arguments) {
  auto state = std::make_shared<RunState>();
  std::thread runner;
  try {
    runner = std::thread([state, tool, context = runner_context(context, state), cancel, call_id,
                          arguments = std::move(arguments)]() mutable {
      ToolOutput output = run_tool(*tool, std::move(arguments), context, call_id, *cancel);
      {
        std::lock_guard lock(state->mutex);
        state->output = std::move(output);
      }
      state->changed.notify_all();
    });
  } catch (const std::system_error& error) {
    return ToolOutput::error(AgentError::tool_execution(error.what()).display());
  }

  const std::size_t callback = cancel->on_set([state] {
    {
      std::lock_guard lock(state->mutex);
      state->cancelled = true;
    }
    state->changed.notify_all();
  });

  std::optional<ToolOutput> output;
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->output.has_value() || state->cancelled; });
    const bool take_tool = state->output.has_value() && (!state->cancelled || coin_flip());
    if (take_tool) {
      output = std::move(state->output);
    } else {
      state->abandoned = true;
    }
  }
  cancel->remove_callback(callback);

  if (output.has_value()) {
    runner.join();
    return std::move(*output);
  }
  runner.detach();
  return ToolOutput::error(std::string(kCancelledText));
}

}  // namespace

PendingCall execute_cancellable(ToolHandle tool, ToolContext context,
                                std::shared_ptr<platform::CancelFlag> cancel, std::string call_id,
                                std::string tool_name, nlohmann::json arguments) {
  if (!cancel) {
    cancel = std::make_shared<platform::CancelFlag>();
  }
  return [tool = std::move(tool), context = std::move(context), cancel = std::move(cancel),
          call_id = std::move(call_id), tool_name = std::move(tool_name),
          arguments = std::move(arguments)]() -> CallResult {
    // Once the run is cancelled nothing starts any more, later waves included: the call is
    // answered as cancelled without the tool, and without the Running report of a real start.
    ToolOutput output = ToolOutput::error(std::string(kCancelledText));
    if (!cancel->is_set()) {
      context.emit(ToolProgress{ToolStatus::Running, std::nullopt, std::nullopt, call_id});
      output = run_until_cancelled(tool, context, cancel, call_id, arguments);
    }
    output = ToolHooks::apply_result_hook(context, tool_name, arguments, std::move(output));
    context.emit(ToolFinished{status_of(output), call_id, output});
    return CallResult{call_id, std::move(output)};
  };
}

PendingCall ready_result(CallResult result) {
  return [result = std::move(result)]() { return result; };
}

}  // namespace quorvel::agent_core::tool_call
