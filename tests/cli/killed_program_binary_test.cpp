// The built program killed with SIGKILL, which gives it no moment to end anything: its child
// process groups end with it all the same, and so does the watchdog that ends them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "cli/headless_fixture.h"
#include "support/mcp_peers.h"
#include "support/process_group.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::sse_reply;

// The group id a command wrote to `path`; none when nothing came within ten seconds.
std::optional<pid_t> written_group(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    pid_t group = 0;
    if (in >> group && group > 0) return group;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Whether the process is gone (or dead and waiting for init to reap it) within `limit`.
bool process_stops(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() &&
        (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

class KilledProgram : public HeadlessBinary {
 protected:
  void TearDown() override {
    // A test that failed before its kill must not leave the program running.
    if (started_ > 0) ::kill(started_, SIGKILL);
    HeadlessBinary::TearDown();
  }

  // SIGKILL to the running program once `group` runs; within two seconds nothing of the group
  // and no watchdog may be left.
  void kill_and_expect_nothing_left(testing::RunningProgram& child, pid_t group) {
    ASSERT_TRUE(test_support::group_runs(group));
    const auto watchdog = test_support::watchdog_of(child.pid());
    ASSERT_TRUE(watchdog) << "no watchdog runs beside the program";
    ASSERT_TRUE(test_support::watchdog_ready(*watchdog, 60s)) << "watchdog " << *watchdog;
    ::kill(child.pid(), SIGKILL);
    started_ = -1;
    EXPECT_TRUE(test_support::group_stops(group, 2s)) << "process group " << group;
    EXPECT_TRUE(process_stops(*watchdog, 2s)) << "watchdog " << *watchdog;
    // A failure must not leave the group to hold the program's output open, nor to linger.
    ::kill(-group, SIGKILL);
    EXPECT_TRUE(child.finish().signalled);
  }

  // Configures an MCP server under a wrapper that writes its group id to the file returned and
  // outlives the server's input, and a provider whose first reply never comes.
  fs::path configure_wrapped_server() {
    const fs::path group_file = root_ / "group";
    const fs::path wrapper = root_ / "wrapper.sh";
    std::ofstream(wrapper) << "#!/bin/sh\nPATH=/usr/local/bin:/usr/bin:/bin\necho $$ > '"
                           << group_file.string() << "'\nnode '"
                           << test_support::everything_server_script().string()
                           << "' stdio\n# The server ends with its input; the wrapper goes on.\n"
                              "exec sleep 300\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    fs::create_directories(config_folder());
    std::ofstream(config_folder() / "config.toml")
        << "[[mcp_servers]]\nname = \"wrapped\"\ncommand = " << nlohmann::json(wrapper.string())
        << "\n";
    provider_.on_request([asked = asked_](const auto&) { *asked = true; });
    test_support::ScriptedReply never = sse_reply(text_reply("never seen"));
    never.delay_before_head = 60s;
    provider_.enqueue(never);
    return group_file;
  }

  // The wrapper's group once the program has sent its first request, which waits for the
  // server's tools: the server runs and answers by then.
  std::optional<pid_t> wrapped_server_group(const fs::path& group_file) {
    const auto group = written_group(group_file);
    if (!group) return std::nullopt;
    for (int i = 0; i < 2000 && !*asked_; ++i) std::this_thread::sleep_for(10ms);
    if (!*asked_) return std::nullopt;
    EXPECT_NE(provider_.requests().front().body.find("mcp__wrapped__"), std::string::npos);
    return group;
  }

  std::shared_ptr<std::atomic<bool>> asked_ = std::make_shared<std::atomic<bool>>(false);

  // The program under test while it may still run.
  pid_t started_ = -1;
};

TEST_F(KilledProgram, ABashCallAndWhatItStartedEndWithTheProgram) {
  const fs::path group_file = work_ / "group";
  provider_.enqueue(sse_reply(
      tool_reply({{"call_b", "bash", {{"command", "echo $$ > group; sleep 300 & sleep 300"}}}})));
  test_support::ScriptedReply never = sse_reply(text_reply("never seen"));
  never.delay_before_head = 60s;
  provider_.enqueue(never);

  testing::RunningProgram child = start({"--yes", "-p", "sleep a while"});
  started_ = child.pid();
  const auto group = written_group(group_file);
  ASSERT_TRUE(group);
  kill_and_expect_nothing_left(child, *group);
}

TEST_F(KilledProgram, AnMcpServerWhoseWrapperIgnoresTheEndOfItsInputEndsWithTheProgram) {
  const fs::path group_file = configure_wrapped_server();
  testing::RunningProgram child = start({"-p", "hello"});
  started_ = child.pid();
  const auto group = wrapped_server_group(group_file);
  ASSERT_TRUE(group);
  kill_and_expect_nothing_left(child, *group);
}

// Nothing starts or ends while the server runs: the watchdog killed is replaced all the same.
TEST_F(KilledProgram, AnMcpServerEndsWithTheProgramAfterItsWatchdogWasKilled) {
  const fs::path group_file = configure_wrapped_server();
  testing::RunningProgram child = start({"-p", "hello"});
  started_ = child.pid();
  const auto group = wrapped_server_group(group_file);
  ASSERT_TRUE(group);
  const auto first = test_support::watchdog_of(child.pid());
  ASSERT_TRUE(first);
  ASSERT_TRUE(test_support::watchdog_ready(*first, 60s)) << "watchdog " << *first;
  ::kill(*first, SIGKILL);
  std::optional<pid_t> replacement;
  for (int i = 0; i < 3000 && !replacement; ++i) {
    replacement = test_support::watchdog_of(child.pid());
    if (replacement == first) replacement.reset();
    if (!replacement) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(replacement) << "no watchdog came after " << *first;
  EXPECT_TRUE(process_stops(*first, 2s)) << "watchdog " << *first;
  kill_and_expect_nothing_left(child, *group);
}

}  // namespace
}  // namespace quorvel::cli
