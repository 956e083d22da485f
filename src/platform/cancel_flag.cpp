#include "platform/cancel_flag.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace quorvel::platform {

namespace {

void signal_event_fd(int fd) {
  const std::uint64_t one = 1;
  // A failed write can only mean the counter is saturated, which still reads as ready.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

CancelFlag::~CancelFlag() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void CancelFlag::set() {
  {
    std::lock_guard lock(mutex_);
    if (set_.load(std::memory_order_relaxed)) return;
    set_.store(true, std::memory_order_release);
    if (event_fd_ >= 0) signal_event_fd(event_fd_);
    firing_.swap(callbacks_);
  }
  changed_.notify_all();
  // Callbacks run without the lock so they may use this flag; remove_callback drops one that has
  // not run yet and waits for the one that is running.
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      if (firing_.empty()) break;
      auto first = firing_.begin();
      running_id_ = first->first;
      running_thread_ = std::this_thread::get_id();
      callback = std::move(first->second);
      firing_.erase(first);
    }
    callback();
    {
      std::lock_guard lock(mutex_);
      running_id_ = 0;
    }
    changed_.notify_all();
  }
}

bool CancelFlag::is_set() const {
  return set_.load(std::memory_order_acquire);
}

bool CancelFlag::wait_for(std::chrono::nanoseconds timeout) const {
  if (is_set()) return true;
  // The wait adds the timeout to the steady clock's reading; a "forever" such as
  // nanoseconds::max() would overflow and return at once.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  timeout = std::min(timeout, kLongest);
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_.load(std::memory_order_relaxed); });
}

int CancelFlag::wait_fd() const {
  std::lock_guard lock(mutex_);
  if (event_fd_ < 0) {
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ >= 0 && set_.load(std::memory_order_relaxed)) signal_event_fd(event_fd_);
  }
  return event_fd_;
}

std::size_t CancelFlag::on_set(std::function<void()> callback) {
  std::size_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    if (!set_.load(std::memory_order_relaxed)) {
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return id;
}

void CancelFlag::remove_callback(std::size_t id) {
  std::unique_lock lock(mutex_);
  if (callbacks_.erase(id) != 0 || firing_.erase(id) != 0) return;
  // A callback removing itself must not wait for its own end.
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    changed_.wait(lock, [&] { return running_id_ != id; });
  }
}

bool wait_for_input(int fd, const CancelFlag& cancel) {
  const int cancel_fd = cancel.wait_fd();
  if (cancel_fd < 0) return !cancel.is_set();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    return !cancel.is_set();
  }
}

}  // namespace quorvel::platform
