#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core {

// The permits of running background tasks: a counting semaphore that serves its waiters in the
// order they joined the queue, and lets a waiter leave when its task is stopped.
//
// A task joins the queue when it is registered, on the caller's thread, so tasks start in the
// order they were handed over whatever order their bodies' threads happen to run in.
//
// Each waiter sleeps on a signal of its own and only the first in the queue is woken when a
// permit frees: with thousands queued, a release costs one wake-up, not one per waiter.
class TaskSlots {
 public:
  explicit TaskSlots(std::size_t permits) : available_(permits) {}
  TaskSlots(const TaskSlots&) = delete;
  TaskSlots& operator=(const TaskSlots&) = delete;

  // A place at the end of the queue; every ticket is later given to acquire or withdraw.
  [[nodiscard]] std::uint64_t enqueue();
  // Waits until `ticket` is first and a permit is free, then takes it. False, holding nothing,
  // once `halt` is set. The ticket leaves the queue either way.
  [[nodiscard]] bool acquire(std::uint64_t ticket, platform::CancelFlag& halt);
  void withdraw(std::uint64_t ticket);
  void release();

 private:
  struct Waiter {
    std::condition_variable wake;
  };
  // Wakes the first waiter when a permit is free for it. Called with the lock held.
  void wake_first();

  std::mutex mutex_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;
  // The queue by ticket; a ticket's waiter is null until its acquire starts waiting.
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting_;
};

// A place in the queue of the slots that were in force when the task was registered; empty
// slots mean no limit.
struct SlotTicket {
  std::shared_ptr<TaskSlots> slots;
  std::uint64_t ticket = 0;
};

}  // namespace quorvel::agent_core
