#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core {

// Value order matters: every value from Completed on is final.
enum class TaskStatus : std::uint8_t {
  Queued = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Stopped = 4
};

enum class TaskKind : std::uint8_t { Subagent = 0, Shell = 1 };

// "queued", "running", "completed", "failed", "stopped": the form every text shows.
[[nodiscard]] std::string_view task_status_name(TaskStatus status);

[[nodiscard]] constexpr bool is_finished(TaskStatus status) {
  return status >= TaskStatus::Completed;
}

// One task of the manager. Shell tasks, cron commands and adopted foreground commands are Shell;
// detached subagents are Subagent and carry their label in `command`.
struct BackgroundTask {
  std::string id;
  TaskKind kind = TaskKind::Shell;
  std::string command;
  std::filesystem::path cwd;
  TaskStatus status = TaskStatus::Queued;
  // Registration time; pruning removes the oldest first.
  std::chrono::system_clock::time_point started_at;
  // Registration order within the manager: breaks ties of `started_at` and orders the listing.
  std::uint64_t sequence = 0;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  // Bytes accepted into each file, each line counted with its line feed.
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  // The output cap was reached: the marker is written and every later line is dropped.
  bool truncated = false;
  // The completion notice has been queued. Until then the task cannot be pruned, so every task
  // that ends gets exactly one notice.
  bool notified = false;
  // Set by a stop request; the task's body holds a second handle.
  std::shared_ptr<platform::CancelFlag> stop_signal;
};

}  // namespace quorvel::agent_core
