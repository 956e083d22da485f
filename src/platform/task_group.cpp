/*
 * Runs each spawned task on its own std::thread kept in threads_, and records the message of any
 * exception that escapes a task in errors_, which join() hands back. Both vectors are guarded by
 * mutex_, so tasks may spawn more tasks while join() is waiting.
 */
#include "platform/task_group.h"

#include <exception>
#include <system_error>

#include "platform/log.h"

namespace quorvel::platform {

std::string describe_task_failure(std::exception_ptr failure) {
  try {
    // Rethrowing is the only way to reach the exception inside an exception_ptr and pick the
    // matching catch.
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
    return "task panicked: unknown exception";
  }
}

// Joining here means no std::thread is destroyed while still joinable, which would call
// std::terminate; failures nobody collected are logged instead.
TaskGroup::~TaskGroup() {
  for (const std::string& message : join()) {
    log_error("platform::task_group", "{}", message);
  }
}

void TaskGroup::spawn(std::function<void()> task) {
  auto body = [this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      std::string message = describe_task_failure(std::current_exception());
      std::lock_guard lock(mutex_);
      errors_.push_back(std::move(message));
    }
  };
  // The lock is held while the thread starts; the new thread locks mutex_ only after a failure, so
  // it just waits for spawn to return.
  std::lock_guard lock(mutex_);
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    errors_.push_back(fmt::format("failed to start task: {}", e.what()));
  }
}

std::vector<std::string> TaskGroup::join() {
  // Threads are swapped out in batches so spawn is never blocked during the joins; tasks finishing
  // in one batch may have spawned the next.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (std::thread& thread : batch) thread.join();
  }
  std::lock_guard lock(mutex_);
  // Clearing errors_ is what lets the group start afresh after join.
  return std::exchange(errors_, {});
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace quorvel::platform
