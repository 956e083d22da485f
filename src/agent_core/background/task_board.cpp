/*
 * Keeps the board of background tasks that runners and the manager share: a map from id to task
 * under one mutex, with running counts of tasks whose completion notice is not yet queued, a queue
 * of notice texts under a second mutex, and an ordered set of tasks that may be removed. A task is
 * inserted, moves through set_status, has each captured output line charged by account_line, and
 * is marked by notify_finished, which queues its notice. drain_notifications hands the texts out
 * and only then makes finished tasks candidates for prune, which erases the oldest and returns
 * their folders for the caller to delete.
 */
#include "agent_core/background/task_board.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent_core/background/task_files.h"
#include "agent_core/background/task_slots.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"
#include "platform/log.h"

namespace quorvel::agent_core {

namespace {

constexpr std::string_view kTaskBoardLog = "agent_core::background";

// Adds without wrapping and clamps at the largest value: with a = max - 1 and b = 5, max - b is
// below a, so the result is max rather than the wrapped 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

void TaskBoard::insert(BackgroundTask task) {
  std::lock_guard lock(tasks_mutex_);
  // A replaced entry that still owed its notice gives its counts back first, so inserting the same
  // unnotified id twice leaves unnotified_ at 1 rather than 2.
  if (auto old = tasks_.find(task.id); old != tasks_.end() && !old->second.notified) {
    --unnotified_;
    if (old->second.kind == TaskKind::Subagent) --unnotified_subagents_;
  }
  if (!task.notified) {
    ++unnotified_;
    if (task.kind == TaskKind::Subagent) ++unnotified_subagents_;
  }
  // The key is copied out before the task is moved, so it never refers to a member of the object
  // being moved into the map.
  std::string id = task.id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
}

void TaskBoard::set_status(const std::string& id, TaskStatus status) {
  std::lock_guard lock(tasks_mutex_);
  // Only the status changes here; the counters and prunable_ are untouched, so a finished status
  // alone never makes a task removable.
  if (auto it = tasks_.find(id); it != tasks_.end()) it->second.status = status;
}

std::optional<TaskStatus> TaskBoard::status(const std::string& id) const {
  std::lock_guard lock(tasks_mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.status;
}

bool TaskBoard::stop(const std::string& id) {
  std::shared_ptr<platform::CancelFlag> signal;
  {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    // The flag is shared, so this copy keeps it alive even if prune erases the task once the lock
    // is dropped.
    signal = it->second.stop_signal;
  }
  // Set outside the lock: the flag runs the body's wake-up callbacks on this thread.
  if (signal) signal->set();
  return true;
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> TaskBoard::output_paths(
    const std::string& id) const {
  std::lock_guard lock(tasks_mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return std::make_pair(it->second.stdout_path, it->second.stderr_path);
}

std::vector<std::string> TaskBoard::snapshot() const {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  {
    std::lock_guard lock(tasks_mutex_);
    lines.reserve(tasks_.size());
    for (const auto& [id, task] : tasks_) {
      // Each line carries its sequence so the lines can be ordered after the lock is released; the
      // map's own order is arbitrary.
      lines.emplace_back(task.sequence,
                         fmt::format("{} [{}] {} (cwd: {})", id, task_status_name(task.status),
                                     task.command, platform::display_path(task.cwd)));
    }
  }
  std::sort(lines.begin(), lines.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> result;
  result.reserve(lines.size());
  for (auto& line : lines) result.push_back(std::move(line.second));
  return result;
}

std::size_t TaskBoard::active_subagents() const {
  // Finished without its notice yet still counts: a turn waiting for subagents must not stop
  // between the final status and the notice and leave the result behind.
  std::lock_guard lock(tasks_mutex_);
  return unnotified_subagents_;
}

std::size_t TaskBoard::unnotified_count() const {
  std::lock_guard lock(tasks_mutex_);
  return unnotified_;
}

TaskBoard::LineAction TaskBoard::account_line(const std::string& id, std::size_t length,
                                              OutputStream stream, bool overlong) {
  std::lock_guard lock(tasks_mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return LineAction::Drop;
  BackgroundTask& task = it->second;
  if (task.truncated) return LineAction::Drop;
  // Each line costs its length plus the line feed, saturated so a huge length cannot wrap to a
  // small total.
  const std::uint64_t line_bytes = saturating_add(length, 1);
  const std::uint64_t total =
      saturating_add(saturating_add(task.stdout_bytes, task.stderr_bytes), line_bytes);
  // Stdout and stderr share one budget. Example: with 16 MiB - 3 bytes already counted, a 5-byte
  // line adds 6, giving cap + 3, so the marker replaces the line, truncated is set and every later
  // line of either stream is dropped.
  if (overlong || total > kTaskOutputCap) {
    task.truncated = true;
    return LineAction::Marker;
  }
  // Counters grow only on Write, so the counted total never exceeds kTaskOutputCap and the marker
  // itself is never counted.
  std::uint64_t& counter = stream == OutputStream::Stdout ? task.stdout_bytes : task.stderr_bytes;
  counter += line_bytes;
  return LineAction::Write;
}

void TaskBoard::notify_finished(const std::string& id) {
  std::lock_guard lock(tasks_mutex_);
  auto it = tasks_.find(id);
  // The notified flag lets this run at most once per task, so the counters are decremented once
  // however often a runner calls it.
  if (it == tasks_.end() || it->second.notified) return;
  BackgroundTask& task = it->second;
  task.notified = true;
  --unnotified_;
  if (task.kind == TaskKind::Subagent) --unnotified_subagents_;
  platform::log_info(kTaskBoardLog, "[background] task {} finished with status {}", id,
                     task_status_name(task.status));
  std::string text = completion_notice(id, task.status, task.command);
  // The notices lock is taken while the tasks lock is still held, the same nesting
  // drain_notifications uses.
  std::lock_guard notices(notices_mutex_);
  notices_.push_back(Notice{id, std::move(text)});
  pending_ids_.insert(id);
}

std::vector<std::string> TaskBoard::drain_notifications() {
  std::vector<Notice> taken;
  {
    std::lock_guard lock(tasks_mutex_);
    {
      std::lock_guard notices(notices_mutex_);
      // Swapping empties the queue in one step under both locks, so a notice queued concurrently
      // lands either in this batch or the next.
      taken.swap(notices_);
      pending_ids_.clear();
    }
    // A drained notice makes its task one that prune may remove.
    for (const auto& notice : taken) {
      auto it = tasks_.find(notice.task_id);
      // Only tasks finished at drain time become candidates; prunable_ orders them by start time,
      // then sequence, then id, so its first element is the oldest.
      if (it != tasks_.end() && is_finished(it->second.status)) {
        prunable_.emplace(it->second.started_at, it->second.sequence, notice.task_id);
      }
    }
  }
  std::vector<std::string> texts;
  texts.reserve(taken.size());
  for (auto& notice : taken) texts.push_back(std::move(notice.text));
  return texts;
}

std::size_t TaskBoard::pending_count() const {
  // Reads only the notice queue, so it never waits on the tasks lock.
  std::lock_guard lock(notices_mutex_);
  return notices_.size();
}

std::vector<std::filesystem::path> TaskBoard::prune(std::uint64_t keep) {
  std::vector<std::filesystem::path> folders;
  // Zero returns before any lock is taken and leaves every task in place.
  if (keep == 0) return folders;
  std::lock_guard lock(tasks_mutex_);
  while (tasks_.size() > keep && !prunable_.empty()) {
    // Each candidate is consumed whether or not it is still valid, so stale entries cannot stall
    // the loop. Example: keep 2 with four tasks and three candidates removes the two oldest valid
    // ones.
    auto oldest = prunable_.extract(prunable_.begin());
    auto it = tasks_.find(std::get<2>(oldest.value()));
    // Ids are never reused; a different sequence would be another task under the same id.
    if (it == tasks_.end() || it->second.sequence != std::get<1>(oldest.value())) continue;
    // The folder is the stdout file's parent; an empty one is not reported, but the task is still
    // erased, and no file work happens under the lock.
    std::filesystem::path folder = it->second.stdout_path.parent_path();
    if (!folder.empty()) folders.push_back(std::move(folder));
    tasks_.erase(it);
  }
  return folders;
}

std::shared_ptr<TaskSlots> TaskBoard::slots() const {
  // Slots sit behind their own mutex, so reading or replacing them never waits on task or notice
  // work; callers get a shared copy.
  std::lock_guard lock(slots_mutex_);
  return slots_;
}

void TaskBoard::set_slots(std::shared_ptr<TaskSlots> slots) {
  std::lock_guard lock(slots_mutex_);
  slots_ = std::move(slots);
}

}  // namespace quorvel::agent_core
