#include "agent_core/subagents/background_subagent.h"

#include <memory>
#include <utility>

#include "agent_core/background/background_task_manager.h"
#include "agent_core/subagents/subagent_run.h"

namespace quorvel::agent_core {

std::string spawn_background_subagent(BackgroundTaskManager& manager, std::string label,
                                      Agent subagent, std::string prompt, CancelHandle job_signal,
                                      SharedAgentModel model) {
  // The task body is a copyable function; the agent moves into it once, on its only call.
  auto agent = std::make_shared<Agent>(std::move(subagent));
  SubagentRun run = [agent, prompt = std::move(prompt), job_signal = std::move(job_signal),
                     model = std::move(model)](CancelHandle stop_signal) mutable {
    return run_subagent(std::move(*agent), std::move(prompt), std::move(job_signal),
                        std::move(stop_signal), std::move(model));
  };
  return manager.spawn_agent(std::move(label), std::move(run));
}

}  // namespace quorvel::agent_core
