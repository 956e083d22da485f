#include "agent_core/background/background_runtime.h"

#include <exception>
#include <system_error>

#include "platform/cancel_flag.h"
#include "platform/log.h"
#include "platform/task_group.h"

namespace quorvel::agent_core {

namespace {
constexpr std::string_view kBackgroundRuntimeLog = "agent_core::background";
}

BackgroundRuntime::BackgroundRuntime() : halting_(std::make_shared<platform::CancelFlag>()) {}

BackgroundRuntime::~BackgroundRuntime() {
  shutdown();
}

std::shared_ptr<BackgroundRuntime> BackgroundRuntime::process_wide() {
  // Managers may still hold the runtime when the program exits; it is shut down all the same,
  // so no task's process group outlives the program.
  struct ShutdownAtExit {
    std::shared_ptr<BackgroundRuntime> runtime = std::make_shared<BackgroundRuntime>();
    ~ShutdownAtExit() { runtime->shutdown(); }
  };
  static ShutdownAtExit holder;
  return holder.runtime;
}

bool BackgroundRuntime::spawn(std::function<void()> body) {
  std::unique_lock lock(mutex_);
  join_finished(lock);
  if (halting_->is_set()) return false;
  const std::uint64_t id = next_id_++;
  try {
    // Created under the lock: the thread's last step takes it, so it finds itself in running_.
    running_.emplace(id, std::thread([this, self = shared_from_this(), id, body = std::move(body)] {
                       try {
                         body();
                       } catch (...) {
                         platform::log_error(
                             kBackgroundRuntimeLog, "background task body failed: {}",
                             platform::describe_task_failure(std::current_exception()));
                       }
                       std::lock_guard done(mutex_);
                       auto entry = running_.find(id);
                       if (entry != running_.end()) {
                         finished_.push_back(std::move(entry->second));
                         running_.erase(entry);
                       }
                       changed_.notify_all();
                     }));
  } catch (const std::system_error& error) {
    platform::log_error(kBackgroundRuntimeLog, "cannot start a background thread: {}",
                        error.what());
    return false;
  }
  return true;
}

void BackgroundRuntime::join_finished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& thread : done) {
    // The last owner may let go of the runtime on one of its own threads, as that thread ends.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  lock.lock();
}

bool BackgroundRuntime::wait_idle(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool idle = changed_.wait_for(lock, timeout, [&] { return running_.empty(); });
  join_finished(lock);
  return idle;
}

void BackgroundRuntime::shutdown() {
  halting_->set();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_.empty(); });
  join_finished(lock);
}

}  // namespace quorvel::agent_core
