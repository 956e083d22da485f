// One reply that starts a thousand subagent calls at once: the batch runs them a few at a time,
// so the program stays within a modest number of threads and address space.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

class ManyCallsHeavy : public HeadlessBinary {};

std::size_t many_calls_thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST_F(ManyCallsHeavy, AThousandSubagentCallsAllSucceedWithinFewThreads) {
  constexpr int kCalls = 1000;
  std::vector<std::tuple<std::string, std::string, nlohmann::json>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back("call" + std::to_string(i), "agent",
                       nlohmann::json{{"prompt", "part " + std::to_string(i)}});
  }
  provider_.enqueue(test_support::sse_reply(tool_reply(calls)));
  for (int i = 0; i < kCalls; ++i) provider_.enqueue(test_support::sse_reply(text_reply("sub")));
  provider_.enqueue(test_support::sse_reply(text_reply("all done")));

  std::vector<std::string> argv = {QUORVEL_BINARY, "--permission-mode", "bypass_permissions", "-p",
                                   "go"};
#if !defined(__SANITIZE_ADDRESS__)
  // 4 GiB of address space: a thread per call, each with its stack and its allocator's arena,
  // does not fit.
  argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -v 4194304 && exec \"$0\" \"$@\""});
#endif
  testing::RunningProgram child(argv, env(), work_);
  ASSERT_GT(child.pid(), 0);
  std::atomic<bool> ended{false};
  std::size_t most_threads = 0;
  std::thread sampler([&] {
    while (!ended) {
      most_threads = std::max(most_threads, many_calls_thread_count(child.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const testing::ProgramResult result = child.finish();
  ended = true;
  sampler.join();

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("all done"), std::string::npos);
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kCalls + 2));
  const auto& messages = requests.back().json["messages"];
  int answered = 0;
  for (const auto& message : messages) {
    if (message["role"] != "tool") continue;
    EXPECT_EQ(message["content"], "sub") << message.dump();
    EXPECT_EQ(message["tool_call_id"], "call" + std::to_string(answered));
    ++answered;
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_LE(most_threads, 128U);
}

}  // namespace
}  // namespace quorvel::cli
