#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/agent/agent.h"
#include "agent_core/background/task_runner.h"

namespace quorvel::agent_core {

inline constexpr std::string_view kSubagentNoText = "(subagent returned no text)";

// Sets `target` as soon as any of the sources is set (at once when one already is), for as long
// as the relay lives: a callback on each source, never a thread of its own. Destroying the relay
// removes the callbacks, so a subagent that has ended leaves nothing behind on its parent's flag.
// The sources must outlive the relay; null ones are skipped.
class CancelRelay {
 public:
  CancelRelay(std::initializer_list<platform::CancelFlag*> sources, const CancelHandle& target);
  CancelRelay(const CancelRelay&) = delete;
  CancelRelay& operator=(const CancelRelay&) = delete;
  ~CancelRelay();

 private:
  std::vector<std::pair<platform::CancelFlag*, std::size_t>> callbacks_;
};

// The text a subagent's finished run gives: its newest assistant text, or `no_text`.
[[nodiscard]] std::string subagent_answer(const Agent& subagent, std::string_view no_text);

// Runs a prepared subagent on `prompt` to its end, without streaming, on a cancel flag of its own
// that the job signal and the task signal set. Success: the subagent's newest assistant text, or
// "(subagent returned no text)"; failure: "subagent failed: {}" with the run's error.
[[nodiscard]] SubagentOutcome run_subagent(Agent subagent, std::string prompt,
                                           CancelHandle job_signal, CancelHandle task_signal,
                                           SharedAgentModel model);

}  // namespace quorvel::agent_core
