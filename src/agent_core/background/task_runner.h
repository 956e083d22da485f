#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/background/task_board.h"
#include "agent_core/background/task_slots.h"
#include "platform/line_reader.h"
#include "platform/process.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core {

class BackgroundRuntime;

// What every task body holds: never the manager itself.
struct TaskRunnerShared {
  std::shared_ptr<TaskBoard> board;
  std::shared_ptr<BackgroundRuntime> runtime;
  std::shared_ptr<const platform::ProcessLauncher> launcher;
  std::uint64_t retention = 100;
};

// A new shell command to start once a permit is free.
struct ShellTaskJob {
  std::string id;
  std::string command;
  std::filesystem::path cwd;
  // Set after NO_COLOR, TERM and GIT_TERMINAL_PROMPT, so an entry here wins over those.
  std::vector<std::pair<std::string, std::string>> environment;
  // None: no limit. Counted from the start of the process, not from registration.
  std::optional<std::chrono::nanoseconds> time_limit;
  std::shared_ptr<platform::CancelFlag> stop_signal;
  SlotTicket slot;
};

// A foreground command taken over while it runs, with the readers of its pipes (and whatever
// they have buffered) and the output it gave so far. It holds no permit.
struct AdoptedTaskJob {
  std::string id;
  platform::Process process;
  platform::LineReader stdout_reader;
  platform::LineReader stderr_reader;
  std::string stdout_text;
  std::string stderr_text;
  // Counted from the hand-over.
  std::optional<std::chrono::nanoseconds> time_limit;
  std::shared_ptr<platform::CancelFlag> stop_signal;
};

// The result of a detached subagent's run: its final text, or the text of its failure.
struct SubagentOutcome {
  bool succeeded = false;
  std::string text;
};

// Runs a prepared subagent to its end. It must end soon after `stop_signal` is set, which
// happens on a stop request and when the task's time limit passes.
using SubagentRun =
    std::function<SubagentOutcome(std::shared_ptr<platform::CancelFlag> stop_signal)>;

struct SubagentTaskJob {
  std::string id;
  SubagentRun run;
  std::chrono::nanoseconds time_limit{};
  std::shared_ptr<platform::CancelFlag> stop_signal;
  SlotTicket slot;
};

// The bodies end with exactly one completion notice for their task, unless the runtime shuts
// down first: then the process group is killed and nothing further is recorded.
//
// A stop request while the task waits for its permit ends it as stopped without starting it.
void run_shell_task(const TaskRunnerShared& shared, ShellTaskJob job);
void run_adopted_task(const TaskRunnerShared& shared, AdoptedTaskJob job);
// A subagent stopped while it waits still runs (with its stop signal set) and so records the
// failure its run gives for that; it never ends as stopped.
void run_subagent_task(const TaskRunnerShared& shared, SubagentTaskJob job);

// Accounts one line against the task's cap and appends it (or the marker) to its file.
void capture_output(TaskBoard& board, const std::string& id, std::string_view line,
                    OutputStream stream);

}  // namespace quorvel::agent_core
