#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::platform {

// A set of tasks, each on its own thread, so nested groups (a tool wave spawning subagents that
// spawn their own waves) can never starve each other the way a fixed pool would. An exception
// that escapes a task is caught and reported by join() as "task panicked: <what>".
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Safe to call from any thread, tasks of this group included. A thread that cannot be
  // started is reported by join() as well.
  void spawn(std::function<void()> task);

  // Waits for every task, those spawned while waiting included, and returns the messages of the
  // tasks that failed, then starts afresh. Must not be called from one of the group's tasks.
  std::vector<std::string> join();

  // The number of tasks spawned and not yet joined.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::string> errors_;
};

// The outcome of a task started with spawn_with_result: its value, or the failure message.
template <class T>
class TaskResult {
 public:
  // Valid once the group has been joined; empty before the task has finished.
  std::optional<tl::expected<T, std::string>> take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<tl::expected<T, std::string>> value;
  };
  template <class F>
  friend auto spawn_with_result(TaskGroup& group, F&& fn) -> TaskResult<std::invoke_result_t<F>>;

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The message join() gives for an exception that escaped a task.
std::string describe_task_failure(std::exception_ptr failure);

template <class F>
auto spawn_with_result(TaskGroup& group, F&& fn) -> TaskResult<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<T>, "use TaskGroup::spawn for tasks without a result");
  TaskResult<T> result;
  group.spawn([state = result.state_, fn = std::forward<F>(fn)]() mutable {
    try {
      T value = fn();
      std::lock_guard lock(state->mutex);
      state->value.emplace(std::move(value));
    } catch (...) {
      auto message = describe_task_failure(std::current_exception());
      {
        std::lock_guard lock(state->mutex);
        state->value.emplace(tl::unexpected(message));
      }
      throw;
    }
  });
  return result;
}

}  // namespace quorvel::platform
