#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/agent/agent.h"
#include "agent_core/agent_loop/loop_fixture.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/context/context_fixture.h"
#include "platform/files.h"

namespace quorvel::agent_core::testing {

// A working folder and an application folder of its own (the tasks root of every new agent lies
// below it), and the fake model on loopback.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.clear_model_variables();
    std::filesystem::create_directories(work_dir());
  }

  std::filesystem::path work_dir() const { return home_.path() / "work"; }
  Agent make_agent(std::uint64_t window = 128000) { return Agent(work_dir(), "You help.", window); }

  // Waits until the agent's background manager holds a notice.
  static void wait_for_notice(const Agent& agent) {
    for (int i = 0; i < 500 && agent.tool_context.background->pending_count() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(agent.tool_context.background->pending_count(), 0u);
  }

  // Lines of a records file.
  static std::vector<std::string> lines_of(const std::filesystem::path& path) {
    auto text = platform::read_file(path, 1 << 24);
    std::vector<std::string> lines;
    if (!text) return lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text->substr(start, end - start));
    }
    return lines;
  }

  TempDir home_;
  EnvGuard env_;
  test_support::FakeProvider server_;
  std::shared_ptr<LlmAdapter> model_ = adapter_for(server_);
};

}  // namespace quorvel::agent_core::testing
