#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::platform {

// One run's cancellation signal. It is set at most once and never cleared; every wait on it
// (wait_for, poll on wait_fd, registered callbacks) wakes as soon as it is set. Shared between
// threads as std::shared_ptr<CancelFlag>.
class CancelFlag {
 public:
  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;
  ~CancelFlag();

  // Idempotent: only the first call runs the callbacks.
  void set();
  bool is_set() const;

  // Waits until the flag is set or `timeout` passes; true when set.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  // An eventfd that becomes readable once the flag is set (and stays so), for poll(). Made on
  // first use; -1 when the system cannot make one.
  int wait_fd() const;

  // Runs `callback` once when the flag is set, on the setting thread, or at once on this thread
  // if it is already set. Returns an id for remove_callback.
  std::size_t on_set(std::function<void()> callback);

  // Unregisters a callback. If it is running on another thread right now, waits for it to end, so
  // after this returns the callback neither runs nor will run.
  void remove_callback(std::size_t id);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> set_{false};
  mutable int event_fd_ = -1;
  std::size_t next_id_ = 1;
  std::map<std::size_t, std::function<void()>> callbacks_;
  // Taken from callbacks_ by set() and not yet run.
  std::map<std::size_t, std::function<void()>> firing_;
  std::size_t running_id_ = 0;
  std::thread::id running_thread_;
};

// Waits until `fd` has input, hangs up or fails, or `cancel` is set; false once it is set. A
// failure of the wait itself is left for the read that follows to report.
[[nodiscard]] bool wait_for_input(int fd, const CancelFlag& cancel);

}  // namespace quorvel::platform
