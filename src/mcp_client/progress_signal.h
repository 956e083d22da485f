#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/deadline.h"

namespace quorvel::mcp_client {

// A counter of changes with a wait for the next one, so that whoever waits for the servers to
// come up is woken by each change instead of looking every so often.
class ProgressSignal {
 public:
  // The number of changes so far.
  [[nodiscard]] std::uint64_t generation() const;
  void notify();
  // Waits until the count passes `seen` or the deadline passes; the count at that moment.
  std::uint64_t wait_past(std::uint64_t seen, const platform::Deadline& deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

}  // namespace quorvel::mcp_client
