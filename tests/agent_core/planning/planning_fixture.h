#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace quorvel::agent_core::testing {

// The copies of `path` that were set aside: the files beside it named after it + ".bad-".
inline std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> found;
  const std::string prefix = path.filename().string() + ".bad-";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// A fresh temporary folder per test.
class PlanningFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-planning-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string read(const std::filesystem::path& path) {
    auto text = platform::read_file_if_exists(path, 64 << 20);
    return text && *text ? **text : std::string();
  }
  static void write(const std::filesystem::path& path, std::string_view text) {
    ASSERT_TRUE(platform::write_file_atomic(path, text));
  }

  static std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& path) {
    return testing::set_aside_copies(path);
  }

  std::filesystem::path dir_;
};

// A clock whose sleeps block until the test releases them (or the sleep is cancelled), so a
// test decides when a waiting loop's time has come and sees every wait it asked for.
class GatedClock final : public platform::Clock {
 public:
  explicit GatedClock(system_time start) : now_(start) {}

  system_time now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  steady_time steady_now() override { return steady_time{now().time_since_epoch()}; }

  bool sleep_for(duration d, const platform::CancelFlag* cancel) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(d);
    ended_.push_back(false);
    const std::size_t ticket = requests_.size() - 1;
    changed_.notify_all();
    while (!ended_[ticket]) {
      if (cancel != nullptr && cancel->is_set()) {
        ended_[ticket] = true;
        ++cancelled_;
        changed_.notify_all();
        return false;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

  // Waits (up to 20 s) until `count` sleeps were asked for; the requested durations.
  std::vector<duration> await_sleeps(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
    return requests_;
  }
  // Waits (up to 20 s) until `count` sleeps in all ended by their cancel flag.
  bool await_cancelled(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled_ >= count; });
  }

  // Sets the time and ends the oldest sleep still running.
  void release_at(system_time t) {
    std::lock_guard lock(mutex_);
    now_ = t;
    for (std::size_t i = 0; i < ended_.size(); ++i) {
      if (!ended_[i]) {
        ended_[i] = true;
        break;
      }
    }
    changed_.notify_all();
  }
  void set_now(system_time t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  system_time now_;
  std::vector<duration> requests_;
  std::vector<bool> ended_;
  std::size_t cancelled_ = 0;
};

}  // namespace quorvel::agent_core::testing
