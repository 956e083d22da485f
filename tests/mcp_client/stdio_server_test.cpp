// Local servers as child processes: the everything server from npm over its standard streams,
// the environment it gets, where its standard error goes, and that closing ends its whole
// process group, including what ignores SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mcp_client/mcp_client.h"
#include "support/mcp_peers.h"
#include "support/process_group.h"

namespace quorvel::mcp_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StdioServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-mcp-stdio-XXXXXX";
    root_ = mkdtemp(pattern);
    options_.log_folder = root_ / "logs";
    options_.stop_grace = 300ms;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The everything server started through sh, which first runs `prelude`.
  std::shared_ptr<McpClient> start(const std::string& prelude,
                                   std::map<std::string, std::string> env = {}) {
    const std::string script =
        prelude + "\nexec node '" + test_support::everything_server_script().string() + "' stdio";
    auto client = McpClient::connect_stdio("/bin/sh", {"-c", script}, env, "everything", options_,
                                           20s, nullptr);
    EXPECT_TRUE(client) << client.error().display();
    return client ? *client : nullptr;
  }

  std::string call(McpClient& client, const std::string& tool, nlohmann::json arguments) {
    auto result = client.call_tool(tool, arguments, 20s, nullptr);
    EXPECT_TRUE(result) << result.error().display();
    return result ? result->text : std::string();
  }

  fs::path root_;
  ConnectOptions options_;
};

// Its time or memory figure is checked alone: a *Heavy suite takes the one lock of heavy tests.
using StdioServerHeavy = StdioServerTest;

TEST_F(StdioServerTest, ListsAndCallsTheEverythingServer) {
  auto client = start("");
  ASSERT_TRUE(client);
  auto tools = client->list_tools("s", 20s, nullptr);
  ASSERT_TRUE(tools) << tools.error().display();
  auto echo = std::find_if(tools->begin(), tools->end(), [](auto& t) { return t.name == "echo"; });
  ASSERT_NE(echo, tools->end());
  EXPECT_EQ(echo->description, "Echoes back the input string");
  ASSERT_TRUE(echo->annotations);
  EXPECT_EQ(echo->annotations->read_only_hint, true);
  EXPECT_EQ(call(*client, "echo", {{"message", "hi"}}), "Echo: hi");
  EXPECT_EQ(call(*client, "get-tiny-image", nlohmann::json::object()).find("[image content]") !=
                std::string::npos,
            true);
}

TEST_F(StdioServerHeavy, CallsAtOnceGetTheirOwnAnswers) {
  auto client = start("");
  ASSERT_TRUE(client);
  std::string slow;
  std::thread long_call([&] {
    slow = call(*client, "trigger-long-running-operation", {{"duration", 1}, {"steps", 2}});
  });
  // Asked later, answered first: the answers are matched by id, not by order.
  std::this_thread::sleep_for(100ms);
  [[maybe_unused]] const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*client, "echo", {{"message", "quick"}}), "Echo: quick");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
#endif
  long_call.join();
  EXPECT_NE(slow.find("completed"), std::string::npos) << slow;
}

TEST_F(StdioServerTest, KeyVariablesStayHomeUnlessTheEntrySetsThem) {
  ::setenv("OPENAI_API_KEY", "inherited-secret", 1);
  ::setenv("QUORVEL_API_KEY", "inherited-secret", 1);
  ::setenv("QUORVEL_TEST_PLAIN", "plain-value", 1);
  auto client = start("", {{"ZAI_API_KEY", "given-on-purpose"}});
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("QUORVEL_API_KEY");
  ::unsetenv("QUORVEL_TEST_PLAIN");
  ASSERT_TRUE(client);
  const std::string env = call(*client, "get-env", nlohmann::json::object());
  EXPECT_EQ(env.find("inherited-secret"), std::string::npos);
  EXPECT_NE(env.find("given-on-purpose"), std::string::npos);
  EXPECT_NE(env.find("plain-value"), std::string::npos);
}

TEST_F(StdioServerTest, StandardErrorGoesToACappedLog) {
  options_.log_cap_bytes = 1000;
  // 2500 bytes on standard error before the server starts: two rotations.
  auto client = start("head -c 2500 /dev/zero | tr '\\0' x >&2");
  ASSERT_TRUE(client);
  client->close();
  const fs::path log = root_ / "logs" / "everything.log";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_LE(fs::file_size(log), 1000u);
  ASSERT_TRUE(fs::exists(root_ / "logs" / "everything.log.1"));
  EXPECT_EQ(fs::file_size(root_ / "logs" / "everything.log.1"), 1000u);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StdioServerTest, ClosingEndsTheWholeProcessGroup) {
  const fs::path pid_file = root_ / "pid";
  // The shell's pid is the group's id (exec keeps it); a member that ignores SIGTERM stays in
  // the group.
  auto client = start("echo $$ > '" + pid_file.string() + "'\n(trap '' TERM; exec sleep 1000) &");
  ASSERT_TRUE(client);
  std::ifstream in(pid_file);
  pid_t group = 0;
  in >> group;
  ASSERT_GT(group, 0);
  ASSERT_TRUE(test_support::group_runs(group));
  client->close();
  EXPECT_TRUE(client->is_closed());
  EXPECT_TRUE(test_support::group_stops(group, 2s))
      << "a process of the server's group outlived the session";
}

TEST_F(StdioServerTest, AProgramThatDoesNotExistIsATransportError) {
  auto client = McpClient::connect_stdio("/no/such/server", {}, {}, "x", options_, 5s, nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, McpError::Kind::Transport);
  EXPECT_EQ(client.error().display(),
            "MCP transport error: /no/such/server: No such file or directory");
}

TEST_F(StdioServerTest, AServerThatExitsAtOnceSaysHowAndWhereItsErrorsWent) {
  const fs::path pid_file = root_ / "pid";
  // It leaves a member in its group on the way out; that one must not outlive the failure.
  const std::string script =
      "echo $$ > '" + pid_file.string() + "'; (exec sleep 1000 >/dev/null) & echo oops >&2; exit 3";
  auto client =
      McpClient::connect_stdio("/bin/sh", {"-c", script}, {}, "quitter", options_, 5s, nullptr);
  ASSERT_FALSE(client);
  const fs::path log = root_ / "logs" / "quitter.log";
  EXPECT_EQ(client.error().display(),
            "MCP initialization failed: transport closed: the server exited with status 3 (its "
            "standard error is in " +
                log.string() + ")");
  std::ifstream in(pid_file);
  pid_t group = 0;
  in >> group;
  ASSERT_GT(group, 0);
  EXPECT_TRUE(test_support::group_stops(group, 2s));
  std::ifstream text(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "oops\n");
}

}  // namespace
}  // namespace quorvel::mcp_client
