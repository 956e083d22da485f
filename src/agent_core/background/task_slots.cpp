#include "agent_core/background/task_slots.h"

#include <algorithm>

#include "platform/cancel_flag.h"

namespace quorvel::agent_core {

std::uint64_t TaskSlots::enqueue() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  return ticket;
}

bool TaskSlots::acquire(std::uint64_t ticket, platform::CancelFlag& halt) {
  // Registered before the lock is taken: on_set runs at once when the flag is already set.
  const std::size_t wake = halt.on_set([this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  bool granted = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return halt.is_set() || (available_ > 0 && !waiting_.empty() && waiting_.front() == ticket);
    });
    if (!halt.is_set()) {
      --available_;
      granted = true;
    }
    if (auto it = std::find(waiting_.begin(), waiting_.end(), ticket); it != waiting_.end()) {
      waiting_.erase(it);
    }
    // The next waiter may now be first with a permit free.
    changed_.notify_all();
  }
  halt.remove_callback(wake);
  return granted;
}

void TaskSlots::withdraw(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(waiting_.begin(), waiting_.end(), ticket); it != waiting_.end()) {
    waiting_.erase(it);
  }
  changed_.notify_all();
}

void TaskSlots::release() {
  std::lock_guard lock(mutex_);
  ++available_;
  changed_.notify_all();
}

}  // namespace quorvel::agent_core
