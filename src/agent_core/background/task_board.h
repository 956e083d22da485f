#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_core/background/background_task.h"

namespace quorvel::agent_core {

class TaskSlots;

enum class OutputStream : std::uint8_t { Stdout, Stderr };

// The state that the manager shares with its task bodies: the tasks, the queued completion
// notices and the holder of the running-task permits, each behind a lock of its own. Bodies
// hold this, never the manager, so they run on after the manager is gone.
//
// Lock order: tasks, then notices. No lock is held across file work or a wait. What a completion
// costs does not grow with the number of tasks.
class TaskBoard {
 public:
  explicit TaskBoard(std::filesystem::path tasks_root) : tasks_root_(std::move(tasks_root)) {}
  TaskBoard(const TaskBoard&) = delete;
  TaskBoard& operator=(const TaskBoard&) = delete;

  [[nodiscard]] const std::filesystem::path& tasks_root() const { return tasks_root_; }

  void insert(BackgroundTask task);
  // Does nothing for an unknown id.
  void set_status(const std::string& id, TaskStatus status);
  [[nodiscard]] std::optional<TaskStatus> status(const std::string& id) const;
  // Sets the task's stop signal; true when the task is known, whatever its status.
  [[nodiscard]] bool stop(const std::string& id);
  [[nodiscard]] std::optional<std::pair<std::filesystem::path, std::filesystem::path>> output_paths(
      const std::string& id) const;
  // "{id} [{status}] {command} (cwd: {cwd})" per task, in registration order.
  [[nodiscard]] std::vector<std::string> snapshot() const;
  // Subagent tasks whose completion notice is not queued yet (queued, running, or just ended).
  [[nodiscard]] std::size_t active_subagents() const;
  // Tasks of every kind whose completion notice is not queued yet.
  [[nodiscard]] std::size_t unnotified_count() const;

  // Where one captured line goes: the file of its stream, or, when this line crosses the cap,
  // the marker in its place.
  enum class LineAction : std::uint8_t {
    Drop,    // the task is gone or its output was cut off already
    Write,   // write the line to the stream's file
    Marker,  // the line crosses the cap: write the truncation marker in its place
  };
  // Counts a line of `length` bytes (plus its line feed) against the task's cap. `overlong` says
  // the line was longer than the reader keeps, so it crosses the cap whatever its kept length.
  // The file to write to is the stream's file of output_paths, which never changes for a task.
  [[nodiscard]] LineAction account_line(const std::string& id, std::size_t length,
                                        OutputStream stream, bool overlong = false);

  // Queues the task's completion notice and logs its end; nothing for an unknown id or a task
  // whose notice is queued already.
  void notify_finished(const std::string& id);
  [[nodiscard]] std::vector<std::string> drain_notifications();
  [[nodiscard]] std::size_t pending_count() const;

  // Removes the oldest finished tasks, by registration, until `keep` remain or none is left to
  // remove; 0 keeps everything. A task is removed only once its notice has been queued and
  // drained. Gives the folders of the removed tasks, for remove_task_dir.
  [[nodiscard]] std::vector<std::filesystem::path> prune(std::uint64_t keep);

  [[nodiscard]] std::shared_ptr<TaskSlots> slots() const;
  void set_slots(std::shared_ptr<TaskSlots> slots);

 private:
  struct Notice {
    std::string task_id;
    std::string text;
  };

  const std::filesystem::path tasks_root_;

  mutable std::mutex tasks_mutex_;
  std::unordered_map<std::string, BackgroundTask> tasks_;
  // The tasks prune may remove (finished, their notice queued and drained), oldest first, so a
  // prune costs what it removes rather than a pass over every task.
  std::set<std::tuple<std::chrono::system_clock::time_point, std::uint64_t, std::string>> prunable_;
  // Tasks whose notice is not queued yet, of every kind and of subagents: asked while waiting.
  std::size_t unnotified_ = 0;
  std::size_t unnotified_subagents_ = 0;

  mutable std::mutex notices_mutex_;
  std::vector<Notice> notices_;
  std::unordered_set<std::string> pending_ids_;

  mutable std::mutex slots_mutex_;
  std::shared_ptr<TaskSlots> slots_;
};

}  // namespace quorvel::agent_core
