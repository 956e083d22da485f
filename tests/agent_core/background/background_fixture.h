/*
 * Shared helpers for the background task tests. eventually polls a predicate every 5 ms against a
 * steady-clock deadline. BackgroundFixture gives each test a fresh mkdtemp folder, a tasks root
 * under it, its own BackgroundRuntime and a manager built on both. Tests read a task's captured
 * streams from root_/<id>/, gather completion notices through notices(), and start shell tasks in
 * the fixture folder through shell().
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent_core/background/background_runtime.h"
#include "agent_core/background/background_task_manager.h"
#include "platform/files.h"

namespace quorvel::agent_core::testing {

// Polls until `done` holds or `limit` passes.
template <class Predicate>
inline bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The deadline is checked only after done fails, so a predicate already true returns at once,
  // and false means done failed after the deadline passed.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A manager on a fresh temporary tasks root with a runtime of its own, shut down (killing every
// task's process group) before the folder is removed.
class BackgroundFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bg-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the buffer is passed and then copied into
    // dir_.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ / "tasks";
    runtime_ = std::make_shared<BackgroundRuntime>();
    manager_ = std::make_shared<BackgroundTaskManager>(root_, runtime_);
  }

  void TearDown() override {
    runtime_->shutdown();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Waits for `count` notices in all and takes them.
  std::vector<std::string> notices(std::size_t count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> taken;
    // The result of eventually is ignored: on timeout fewer than count notices come back, so
    // callers check the size. Notices drained in earlier polls are kept.
    eventually(
        [&] {
          for (auto& text : manager_->drain_notifications()) taken.push_back(std::move(text));
          return taken.size() >= count;
        },
        limit);
    return taken;
  }

  static std::string read(const std::filesystem::path& path) {
    // A limit of 64 << 20 bytes (64 MiB). A missing or unreadable file reads as an empty string.
    auto text = platform::read_file_if_exists(path, 64 << 20);
    return text && *text ? **text : std::string();
  }

  std::string out(const std::string& id) { return read(root_ / id / "stdout.txt"); }
  std::string err(const std::string& id) { return read(root_ / id / "stderr.txt"); }

  std::string shell(const std::string& command,
                    std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    // Runs in the fixture folder with no extra environment.
    return manager_->spawn_shell(command, dir_, {}, limit);
  }

  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::shared_ptr<BackgroundRuntime> runtime_;
  std::shared_ptr<BackgroundTaskManager> manager_;
};

}  // namespace quorvel::agent_core::testing
