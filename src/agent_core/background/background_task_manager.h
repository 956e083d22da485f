#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_core/background/task_board.h"
#include "agent_core/background/task_runner.h"
#include "platform/line_reader.h"
#include "platform/process.h"

namespace quorvel::platform {
class Clock;
}

namespace quorvel::agent_core {

class BackgroundRuntime;

using EnvironmentAdditions = std::unordered_map<std::string, std::string>;

// The background tasks of the program: shell commands started in the background, foreground
// commands moved there, fired cron commands and detached subagents. It gives each an id and a
// folder for its output, limits how many run at once, stops them on request and queues one
// completion notice per task for the model. It runs nothing itself: each task has a body on the
// runtime, which holds the shared board rather than the manager.
class BackgroundTaskManager {
 public:
  static constexpr std::size_t kDefaultMaxRunning = 5;
  static constexpr std::uint64_t kRetention = 100;
  static constexpr std::chrono::seconds kSubagentTimeLimit{7200};

  // Task folders go directly below `tasks_root`, which is made (0700) when missing; a failure is
  // ignored and shows later as output that cannot be written.
  explicit BackgroundTaskManager(
      std::filesystem::path tasks_root, std::shared_ptr<BackgroundRuntime> runtime = nullptr,
      std::shared_ptr<const platform::ProcessLauncher> launcher = nullptr,
      platform::Clock* clock = nullptr);
  BackgroundTaskManager(const BackgroundTaskManager&) = delete;
  BackgroundTaskManager& operator=(const BackgroundTaskManager&) = delete;

  // A manager on default_tasks_root().
  [[nodiscard]] static std::shared_ptr<BackgroundTaskManager> default_location();

  // At most `limit` shell and subagent tasks run at once; 0 lifts the limit. Tasks that already
  // hold or wait for a permit keep the permits they saw.
  void set_max_running(std::size_t limit);

  // "task-{}". The time limit counts from the start of the process; none means no limit.
  std::string spawn_shell(std::string command, std::filesystem::path cwd, EnvironmentAdditions env,
                          std::optional<std::chrono::nanoseconds> time_limit);
  // A fired cron job: the same as spawn_shell.
  std::string spawn_shell_for_cron(std::string command, std::filesystem::path cwd,
                                   EnvironmentAdditions env,
                                   std::optional<std::chrono::nanoseconds> time_limit);
  // A running foreground command, registered as running; it takes no permit. The texts are the
  // output the foreground run has kept so far; the readers go on where it stopped.
  std::string adopt_running(std::string command, std::filesystem::path cwd,
                            platform::Process process, platform::LineReader stdout_reader,
                            platform::LineReader stderr_reader, std::string stdout_text,
                            std::string stderr_text,
                            std::optional<std::chrono::nanoseconds> time_limit);
  // "agent-{slug}-{}" for a detached subagent labelled `label`, run under kSubagentTimeLimit.
  std::string spawn_agent(std::string label, SubagentRun run);

  // Subagent tasks that are queued or running; shell tasks never count.
  [[nodiscard]] std::size_t running_count() const;
  [[nodiscard]] std::size_t pending_count() const;
  // Tasks of every kind that will still queue a completion notice.
  [[nodiscard]] std::size_t unfinished_count() const;
  [[nodiscard]] std::vector<std::string> drain_notifications();
  [[nodiscard]] std::vector<std::string> snapshot() const;
  // Sets the task's stop signal; true when the task is known, whatever its status.
  [[nodiscard]] bool stop(const std::string& id);
  [[nodiscard]] std::optional<std::pair<std::filesystem::path, std::filesystem::path>> output_paths(
      const std::string& id) const;
  [[nodiscard]] std::optional<TaskStatus> status(const std::string& id) const;

  [[nodiscard]] const std::filesystem::path& tasks_root() const { return board_->tasks_root(); }
  [[nodiscard]] const std::shared_ptr<TaskBoard>& board() const { return board_; }

 private:
  struct Registration {
    std::string id;
    std::shared_ptr<platform::CancelFlag> stop_signal;
    SlotTicket slot;
  };
  Registration register_task(TaskKind kind, const std::string& label, std::string command,
                             std::filesystem::path cwd, TaskStatus status);
  // A body that could not be started ends its task as failed, with the reason in its output.
  void fail_unstarted(const Registration& registration);
  [[nodiscard]] TaskRunnerShared shared() const;

  std::shared_ptr<TaskBoard> board_;
  std::shared_ptr<BackgroundRuntime> runtime_;
  std::shared_ptr<const platform::ProcessLauncher> launcher_;
  platform::Clock& clock_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace quorvel::agent_core
