#include "agent_core/subagents/subagent_run.h"

#include <fmt/format.h>

#include "platform/cancel_flag.h"

namespace quorvel::agent_core {

CancelRelay::CancelRelay(std::initializer_list<platform::CancelFlag*> sources,
                         const CancelHandle& target) {
  for (auto* source : sources) {
    if (source == nullptr) continue;
    // A weak handle: the relay must not keep the target alive once its run has let it go.
    const std::size_t id = source->on_set([weak = std::weak_ptr<platform::CancelFlag>(target)] {
      if (auto flag = weak.lock()) flag->set();
    });
    callbacks_.emplace_back(source, id);
  }
}

CancelRelay::~CancelRelay() {
  for (auto& [source, id] : callbacks_) source->remove_callback(id);
}

std::string subagent_answer(const Agent& subagent, std::string_view no_text) {
  auto text = subagent.conversation.last_assistant_text();
  return text ? std::move(*text) : std::string(no_text);
}

SubagentOutcome run_subagent(Agent subagent, std::string prompt, CancelHandle job_signal,
                             CancelHandle task_signal, SharedAgentModel model) {
  auto run_signal = std::make_shared<platform::CancelFlag>();
  CancelRelay relay({task_signal.get(), job_signal.get()}, run_signal);
  auto outcome = subagent.run(prompt, run_signal, std::move(model));
  if (!outcome) {
    // A stop that lands while a model request is in flight ends that request with its own
    // streaming error; the caller asked for the run to end, so it reads as the interruption.
    const bool stopped =
        (task_signal && task_signal->is_set()) || (job_signal && job_signal->is_set());
    const AgentError error = stopped ? AgentError::interrupted() : outcome.error();
    return SubagentOutcome{false, fmt::format("subagent failed: {}", error.display())};
  }
  return SubagentOutcome{true, subagent_answer(subagent, kSubagentNoText)};
}

}  // namespace quorvel::agent_core
