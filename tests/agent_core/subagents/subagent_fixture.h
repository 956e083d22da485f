/*
 * Gives each subagent test a parent Agent working in a temp "work" folder. The subagent model is
 * bound to the fake provider, model variables are cleared, and XDG_CONFIG_HOME points at the temp
 * folder so record files stay inside it. Helpers poll for results that background tasks produce
 * later and read output files whole. Members are built in declaration order, and model_ needs
 * server_ already built.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "agent_core/agent/agent.h"
#include "agent_core/agent_loop/loop_fixture.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/context/context_fixture.h"
#include "agent_core/profiles/profile_registry.h"
#include "platform/cancel_flag.h"
#include "support/fake_provider.h"

namespace quorvel::agent_core::testing {

// A parent agent in a private application folder, whose subagent model is the fake provider.
class SubagentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_model_variables();
    env_.set("XDG_CONFIG_HOME", temp_.path().string());
    std::filesystem::create_directories(work());
    // The parent is rebuilt per test, so tool_context.subagent_model must be set again after every
    // construction, as tests that replace parent_ do themselves.
    parent_ = std::make_unique<Agent>(work(), "parent", 128000);
    parent_->tool_context.subagent_model = model_;
  }

  std::filesystem::path work() const { return temp_.path() / "work"; }
  ToolContext& context() { return parent_->tool_context; }
  BackgroundTaskManager& manager() { return *parent_->tool_context.background; }

  // Waits (at most a minute) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    // 6000 polls 10 ms apart give about a minute. The check after the loop gives one last try.
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  bool task_ended(const std::string& id) {
    return eventually([&] {
      auto status = manager().status(id);
      // Only Completed or Failed count as ended; any other status keeps the wait going.
      return status == TaskStatus::Completed || status == TaskStatus::Failed;
    });
  }

  // Leaves one background notice pending on the parent's manager.
  void leave_a_pending_notice() {
    (void)manager().spawn_shell("true", work(), {}, std::nullopt);
    // The shell command "true" ends at once. Waiting for exactly one pending notice makes sure it
    // is queued before the test goes on.
    ASSERT_TRUE(eventually([&] { return manager().pending_count() == 1; }));
  }

  static std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir temp_;
  EnvGuard env_;
  test_support::FakeProvider server_;
  // Must stay declared after server_, since it is initialised from the provider.
  std::shared_ptr<LlmAdapter> model_ = adapter_for(server_);
  std::unique_ptr<Agent> parent_;
  CancelHandle cancel_ = std::make_shared<platform::CancelFlag>();
};

}  // namespace quorvel::agent_core::testing
