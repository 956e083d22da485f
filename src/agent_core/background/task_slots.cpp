#include "agent_core/background/task_slots.h"

#include "platform/cancel_flag.h"

namespace quorvel::agent_core {

std::uint64_t TaskSlots::enqueue() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.emplace_hint(waiting_.end(), ticket, nullptr);
  return ticket;
}

void TaskSlots::wake_first() {
  if (available_ == 0 || waiting_.empty()) return;
  if (const auto& first = waiting_.begin()->second) first->wake.notify_one();
}

bool TaskSlots::acquire(std::uint64_t ticket, platform::CancelFlag& halt) {
  // Shared with the halt callback, which may still be running when this returns.
  auto self = std::make_shared<Waiter>();
  // Registered before the lock is taken: on_set runs at once when the flag is already set.
  const std::size_t wake = halt.on_set([this, self] {
    std::lock_guard lock(mutex_);
    self->wake.notify_one();
  });
  bool granted = false;
  {
    std::unique_lock lock(mutex_);
    auto entry = waiting_.find(ticket);
    if (entry != waiting_.end()) entry->second = self;
    self->wake.wait(lock, [&] {
      return halt.is_set() ||
             (available_ > 0 && !waiting_.empty() && waiting_.begin()->first == ticket);
    });
    if (!halt.is_set()) {
      --available_;
      granted = true;
    }
    waiting_.erase(ticket);
    // The next waiter may now be first with a permit free.
    wake_first();
  }
  halt.remove_callback(wake);
  return granted;
}

void TaskSlots::withdraw(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  waiting_.erase(ticket);
  wake_first();
}

void TaskSlots::release() {
  std::lock_guard lock(mutex_);
  ++available_;
  wake_first();
}

}  // namespace quorvel::agent_core
