#pragma once

#include <string>

#include "agent_core/agent/agent.h"

namespace quorvel::agent_core {

class BackgroundTaskManager;

// Hands a prepared subagent to the manager as a detached background task labelled `label` and
// gives the task's id at once. The task waits for a running permit, runs the subagent under the
// manager's subagent time limit, writes its answer (stdout) or failure (stderr) to the task's
// output and queues the completion notice. A stop request or the time limit sets the task's stop
// signal, which ends the run as interrupted.
[[nodiscard]] std::string spawn_background_subagent(BackgroundTaskManager& manager,
                                                    std::string label, Agent subagent,
                                                    std::string prompt, CancelHandle job_signal,
                                                    SharedAgentModel model);

}  // namespace quorvel::agent_core
