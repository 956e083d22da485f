#pragma once

// One server handle with its supervisor on a thread, for the tests of what a supervisor reports.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client/event_channel.h"
#include "mcp_client/server_handle.h"

namespace quorvel::mcp_client::testing {

using namespace std::chrono_literals;
using Kind = ServerStatus::Kind;

// One server handle with its supervisor on a thread and every event it sends collected.
class Supervised {
 public:
  // With `collect` false the events wait in the channel until collect_events() is called, as they
  // do while the front end waits for the agent that a run holds.
  explicit Supervised(McpServerConfig config, SupervisorTimings timings = {100ms, 400ms, 50ms},
                      bool collect = true) {
    auto environment = std::make_shared<ServerEnvironment>();
    environment->timings = timings;
    environment->connect.stop_grace = 300ms;
    environment->connect.http_idle_timeout = 2s;
    auto [receiver, sender] = EventReceiver::channel();
    receiver_.emplace(std::move(receiver));
    handle_ = std::make_shared<ServerHandle>(std::move(config), sender, std::nullopt, environment);
    if (collect) collect_events();
  }
  ~Supervised() {
    stop();
    receiver_->close();
    if (collector_.joinable()) collector_.join();
  }

  void collect_events() {
    collector_ = std::thread([this] {
      while (auto event = receiver_->receive()) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(*event));
        times_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
      }
    });
  }

  void run() {
    supervisor_ = std::thread([handle = handle_] { handle->run(); });
  }
  void stop() {
    handle_->shutdown();
    if (supervisor_.joinable()) supervisor_.join();
  }
  bool supervisor_ended_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // A finished supervisor leaves no session behind.
      if (handle_->status().kind != Kind::Pending && !handle_->session()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  ServerHandle& handle() { return *handle_; }

  // Waits until an event after the first `from` satisfies `match`; its index, or -1.
  template <class F>
  int wait_for(F match, std::size_t from = 0, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<McpEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // When each event arrived.
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::shared_ptr<ServerHandle> handle_;
  std::optional<EventReceiver> receiver_;
  std::thread collector_;
  std::thread supervisor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<McpEvent> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

inline auto status_is(Kind kind, std::string message = {}) {
  return [kind, message](const McpEvent& event) {
    auto* changed = std::get_if<StatusChanged>(&event);
    return changed != nullptr && changed->status.kind == kind &&
           (message.empty() || changed->message.value_or("") == message);
  };
}

// Lines in a file: the starts a server counted there.
inline std::size_t lines_in(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// The delays between a server's leaving and its next start, from the lines "ended T" and
// "started T" it wrote (T a count of the steady clock).
inline std::vector<std::chrono::steady_clock::duration> restart_delays(
    const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::chrono::steady_clock::duration> delays;
  std::optional<std::chrono::steady_clock::duration> ended;
  for (std::string word, count; in >> word >> count;) {
    const std::chrono::steady_clock::duration at(std::stoll(count));
    if (word == "ended") {
      ended = at;
    } else if (ended) {
      delays.push_back(at - *ended);
      ended.reset();
    }
  }
  return delays;
}

}  // namespace quorvel::mcp_client::testing
