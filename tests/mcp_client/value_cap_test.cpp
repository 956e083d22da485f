// A server whose message holds more values than any message may (a line, a body or an event of
// millions of empty objects, a few kilobytes once compressed): the message is refused before its
// tree grows, what it carried fails, and a session it ended is connected again.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_mcp_server.h"
#include "mcp_client/mcp_client.h"
#include "mcp_client/supervised_server.h"
#include "support/bulky_json.h"

namespace quorvel::mcp_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ServerStatus::Kind;
using testing::FakeMcpServer;
using testing::lines_in;
using testing::status_is;
using testing::Supervised;

const std::string kRefusal = "message holds more than 1048576 values";

ConnectOptions quick_options() {
  ConnectOptions options;
  options.stop_grace = 300ms;
  options.http_idle_timeout = 10s;
  return options;
}

std::size_t count_of(const FakeMcpServer& server, const std::string& http_method,
                     const std::string& mcp_method = {}) {
  std::size_t count = 0;
  for (const auto& seen : server.requests()) {
    if (seen.method != http_method) continue;
    if (!mcp_method.empty() && seen.message.value("method", "") != mcp_method) continue;
    ++count;
  }
  return count;
}

class ValueCapHeavy : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-mcp-value-cap-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(ValueCapHeavy, ALineOfTwentyTwoMillionEmptyObjectsEndsTheSessionAndIsConnectedAgain) {
  // 66 MB, within the 64 MiB a line may take, answering tools/list at its end.
  const std::vector<std::string> args = {"--empties", "22000000", "--starts",
                                         (root_ / "starts").string()};
  auto client = McpClient::connect_stdio(QUORVEL_HOSTILE_MCP_SERVER, args, {}, "hostile",
                                         quick_options(), 60s, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  auto tools = (*client)->list_tools("hostile", 120s, nullptr);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().display(), "MCP service error: " + kRefusal);
  EXPECT_TRUE((*client)->is_closed());
  EXPECT_EQ((*client)->fault(), kRefusal);
  client->reset();

  // The supervisor takes it as a failed attempt and tries again after its delay.
  McpServerConfig config;
  config.name = "hostile";
  config.command = QUORVEL_HOSTILE_MCP_SERVER;
  config.args = args;
  config.tool_timeout_ms = 120'000;
  Supervised server(config);
  server.run();
  const int failed =
      server.wait_for(status_is(Kind::Failed, "MCP service error: " + kRefusal), 0, 120s);
  ASSERT_GE(failed, 0);
  EXPECT_GE(server.wait_for(status_is(Kind::Pending), failed + 1, 120s), 0);
  for (int i = 0; i < 1000 && lines_in(root_ / "starts") < 3; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(lines_in(root_ / "starts"), 3u);
}

TEST_F(ValueCapHeavy, AGzipBodyThatDecodesToTooManyValuesFailsItsRequestOnly) {
  // 64 KB on the wire, 66 MB decoded. Refused before the answer at its end is reached, so the
  // id in it does not matter.
  const std::string body = test_support::gzip(test_support::empty_objects(
      22'000'000, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}}])"));
  FakeMcpServer fake;
  fake.on("tools/list", [body](const nlohmann::json&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Encoding", "gzip");
    res.set_content(body, "application/json");
  });
  auto client = McpClient::connect_http(fake.url(), std::nullopt, quick_options(), 20s, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  auto tools = (*client)->list_tools("hostile", 120s, nullptr);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().display(),
            "MCP service error: Client error: error decoding response body: " + kRefusal);
  // The session goes on: only that answer was refused.
  EXPECT_FALSE((*client)->is_closed());
  auto call = (*client)->call_tool("echo", {{"text", "still here"}}, 20s, nullptr);
  ASSERT_TRUE(call) << call.error().display();
  EXPECT_EQ(call->text, "still here");
  client->reset();

  McpServerConfig config;
  config.name = "hostile";
  config.url = fake.url();
  config.tool_timeout_ms = 120'000;
  Supervised server(config);
  server.run();
  const int failed = server.wait_for(
      status_is(Kind::Failed,
                "MCP service error: Client error: error decoding response body: " + kRefusal),
      0, 120s);
  ASSERT_GE(failed, 0);
  EXPECT_GE(server.wait_for(status_is(Kind::Failed), failed + 1, 120s), 0);
  EXPECT_GE(count_of(fake, "POST", "tools/list"), 3u);
}

TEST_F(ValueCapHeavy, AnEventOfTooManyValuesClosesItsStreamAndTheSessionGoesOn) {
  // Events of 6 MB decoded, each some kilobytes compressed, without end.
  FakeMcpServer fake;
  const std::string event = "data: " + test_support::empty_objects(2'000'000, "{}]") + "\n\n";
  fake.set_get_answer([event](httplib::Response& res) {
    auto gzip = std::make_shared<test_support::GzipWriter>();
    res.status = 200;
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider("text/event-stream",
                                     [gzip, event](std::size_t, httplib::DataSink& sink) {
                                       const std::string piece = gzip->piece(event);
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  auto client = McpClient::connect_http(fake.url(), std::nullopt, quick_options(), 20s, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  // Each refused stream is closed; after three in a row the stream is given up.
  for (int i = 0; i < 3000 && count_of(fake, "GET") < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count_of(fake, "GET"), 3u);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count_of(fake, "GET"), 3u);
  EXPECT_FALSE((*client)->is_closed());
  auto call = (*client)->call_tool("echo", {{"text", "still here"}}, 20s, nullptr);
  ASSERT_TRUE(call) << call.error().display();
  EXPECT_EQ(call->text, "still here");
}

}  // namespace
}  // namespace quorvel::mcp_client
