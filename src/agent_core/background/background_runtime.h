#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core {

// The threads of background task bodies and their readers. Bodies run detached from whoever
// started them, but not from the program: shutdown() sets `halting()`, on which every body ends
// its process group and stops without recording anything further, and then joins them all.
//
// Made with std::make_shared only: each thread keeps the runtime alive until it has ended.
class BackgroundRuntime : public std::enable_shared_from_this<BackgroundRuntime> {
 public:
  BackgroundRuntime();
  BackgroundRuntime(const BackgroundRuntime&) = delete;
  BackgroundRuntime& operator=(const BackgroundRuntime&) = delete;
  ~BackgroundRuntime();

  // The program's runtime, shut down when the program exits.
  [[nodiscard]] static std::shared_ptr<BackgroundRuntime> process_wide();

  // Starts `body` on a thread of its own. False when no thread could be started or shutdown has
  // begun; `body` has not run then. An exception escaping `body` is logged and swallowed.
  [[nodiscard]] bool spawn(std::function<void()> body);

  // Set once shutdown begins.
  [[nodiscard]] const std::shared_ptr<platform::CancelFlag>& halting() const { return halting_; }

  // True when every thread has ended within `timeout`.
  [[nodiscard]] bool wait_idle(std::chrono::nanoseconds timeout);

  void shutdown();

 private:
  void join_finished(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<platform::CancelFlag> halting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace quorvel::agent_core
