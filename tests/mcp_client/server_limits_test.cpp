// What a server cannot make the client hold: answers owed to a server that asks faster than it
// takes them (over standard streams and over streamable HTTP), and tools past the size limits.
// The supervisor's side of both is in server_supervisor_test.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "fake_mcp_server.h"
#include "mcp_client/json_rpc_peer.h"
#include "mcp_client/mcp_client.h"
#include "platform/log.h"

namespace quorvel::mcp_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeMcpServer;
using testing::FloodProgress;

const std::string kFloodError = "MCP service error: " + std::string(kTooManyRequests);

// The peer's neighbour: a transport whose server never takes an answer (every send of one
// blocks until the transport closes), and that records what the peer asks of it.
class UnreadTransport final : public McpTransport {
 public:
  tl::expected<void, TransportError> start(TransportCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    return {};
  }
  tl::expected<void, TransportError> send(const nlohmann::json& message, const platform::Deadline&,
                                          const platform::CancelFlag*) override {
    std::unique_lock lock(mutex_);
    if (message.contains("method")) {
      requests_.push_back(message);
    } else {
      ++answers_begun_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return closed_; });
    }
    changed_.notify_all();
    return {};
  }
  void abandon(const nlohmann::json& id) override {
    std::lock_guard lock(mutex_);
    abandoned_.push_back(id);
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool is_closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The server's side: one request of its own.
  void server_asks(int id) {
    callbacks_.on_message({{"jsonrpc", "2.0"}, {"id", id}, {"method", "roots/list"}});
  }
  template <class F>
  bool wait_until(F done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return done(*this); });
  }
  int answers_begun() const { return answers_begun_; }
  std::size_t requests() const { return requests_.size(); }
  std::vector<nlohmann::json> abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  TransportCallbacks callbacks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> requests_;
  std::vector<nlohmann::json> abandoned_;
  int answers_begun_ = 0;
  bool closed_ = false;
};

TEST(RequestFloodTest, TheAnswerPastTheQueuedOnesEndsTheSession) {
  auto owned = std::make_unique<UnreadTransport>();
  auto& transport = *owned;
  JsonRpcPeer peer(std::move(owned));
  ASSERT_TRUE(peer.start());
  tl::expected<nlohmann::json, RpcFailure> call = nlohmann::json();
  std::thread caller([&] {
    call = peer.request("tools/call", nlohmann::json::object(), platform::deadline_after(20s),
                        nullptr);
  });
  ASSERT_TRUE(transport.wait_until([](auto& t) { return t.requests() == 1; }));

  // The first answer is on its way (and stuck there); the queue behind it fills up.
  transport.server_asks(0);
  ASSERT_TRUE(transport.wait_until([](auto& t) { return t.answers_begun() == 1; }));
  for (int id = 1; id <= static_cast<int>(kMaxQueuedReplies); ++id) transport.server_asks(id);
  EXPECT_FALSE(peer.is_closed());
  EXPECT_FALSE(peer.fault());

  transport.server_asks(9999);
  EXPECT_TRUE(peer.closed_signal().is_set());
  EXPECT_EQ(peer.fault(), std::string(kTooManyRequests));
  caller.join();
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, RpcFailure::Kind::Closed);
  EXPECT_EQ(call.error().message, kTooManyRequests);
  // The call's exchange is stopped, and what was still owed is never sent.
  EXPECT_EQ(transport.abandoned(), std::vector<nlohmann::json>{1});
  for (int id = 0; id < 100; ++id) transport.server_asks(10000 + id);
  peer.close();
  EXPECT_EQ(transport.answers_begun(), 1);
  // Closing afterwards keeps the reason.
  auto after = peer.request("ping", nullptr, platform::deadline_after(1s), nullptr);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, kTooManyRequests);
}

TEST(RequestFloodTest, AServerOverStandardStreamsThatNeverReadsLosesItsSession) {
  ConnectOptions options;
  options.stop_grace = 300ms;
  auto client = McpClient::connect_stdio(QUORVEL_FLOODING_MCP_SERVER, {"--flood", "call"}, {},
                                         "hostile", options, 20s, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  auto call = (*client)->call_tool("anything", nlohmann::json::object(), 20s, nullptr);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().display(), kFloodError);
  EXPECT_TRUE((*client)->is_closed());
  EXPECT_EQ((*client)->fault(), std::string(kTooManyRequests));
}

TEST(RequestFloodTest, AnAnswerStreamOfRequestsEndsTheSessionAndIsCutOff) {
  FakeMcpServer fake;
  auto progress = std::make_shared<FloodProgress>();
  fake.on("tools/call", [progress](const nlohmann::json&, httplib::Response& res) {
    testing::flood_answer(res, progress);
  });
  fake.set_answer_delay(200ms);
  ConnectOptions options;
  options.http_idle_timeout = 5s;
  auto client = McpClient::connect_http(fake.url(), std::nullopt, options, 10s, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  auto call = (*client)->call_tool("anything", nlohmann::json::object(), 20s, nullptr);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().display(), kFloodError);
  EXPECT_EQ((*client)->fault(), std::string(kTooManyRequests));
  // The stream is dropped at once, not read on until the session's owner closes it.
  for (int i = 0; i < 500 && !progress->cut_off; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(progress->cut_off);
  EXPECT_LT(progress->sent.load(), 1'000'000u);
}

// The warnings a capture holds.
std::vector<std::string> warnings(const platform::testing::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) {
    if (record.level == platform::LogLevel::Warn) texts.push_back(record.text);
  }
  return texts;
}

// An input schema whose compact JSON text is exactly `size` bytes long.
nlohmann::json schema_of_size(std::size_t size) {
  nlohmann::json schema = {{"type", "object"}, {"description", ""}};
  const std::size_t bare = schema.dump().size();
  schema["description"] = std::string(size - bare, 'x');
  return schema;
}

TEST(ToolListingLimitsTest, ToolsOverASizeLimitOrWithoutANameAreLeftOut) {
  struct Case {
    const char* label;
    nlohmann::json tool;
    bool kept;
  };
  auto with = [](std::string name, std::size_t description, std::size_t schema) {
    nlohmann::json tool = testing::tool_named(name);
    tool["description"] = std::string(description, 'd');
    tool["inputSchema"] = schema_of_size(schema);
    return tool;
  };
  const Case cases[] = {
      {"name at the limit", with(std::string(kMaxToolNameBytes, 'n'), 1, 100), true},
      {"name over it", with(std::string(kMaxToolNameBytes + 1, 'n'), 1, 100), false},
      {"description at the limit", with("d1", kMaxToolDescriptionBytes, 100), true},
      {"description over it", with("d2", kMaxToolDescriptionBytes + 1, 100), false},
      {"schema at the limit", with("s1", 1, kMaxToolSchemaBytes), true},
      {"schema over it", with("s2", 1, kMaxToolSchemaBytes + 1), false},
      {"no name", {{"description", "nameless"}}, false},
  };
  nlohmann::json tools = nlohmann::json::array();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    tools.push_back(c.tool);
    if (c.kept) expected.push_back(c.tool["name"]);
  }
  FakeMcpServer fake;
  fake.set_tools(tools);
  auto client = McpClient::connect_http(fake.url(), std::nullopt, {}, 10s, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  platform::testing::LogCapture capture;
  auto listed = (*client)->list_tools("sized", 10s, nullptr);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> names;
  for (const auto& tool : *listed) names.push_back(tool.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{
                "MCP server 'sized' lists tools without a name; 1 left out",
                "MCP server 'sized' lists tools longer than the limits (128 bytes of name, 16384 "
                "of description, 262144 of input schema); 3 left out"}));
}

TEST(ToolListingLimitsHeavy, ToolsPastSixtyFourMebibytesOfDefinitionsAreLeftOut) {
  // 300 tools of a 256 KiB schema each, 30 to a page: 75 MiB of definitions.
  constexpr std::size_t kTools = 300;
  constexpr std::size_t kPage = 30;
  const nlohmann::json schema = schema_of_size(kMaxToolSchemaBytes);
  FakeMcpServer fake;
  fake.on("tools/list", [&schema](const nlohmann::json& message, httplib::Response& res) {
    const std::size_t first = std::stoul(
        message.value("params", nlohmann::json::object()).value("cursor", std::string("0")));
    nlohmann::json tools = nlohmann::json::array();
    for (std::size_t i = first; i < first + kPage; ++i) {
      tools.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", schema}});
    }
    nlohmann::json result = {{"tools", std::move(tools)}};
    if (first + kPage < kTools) result["nextCursor"] = std::to_string(first + kPage);
    // A type with a parameter is not one the server compresses, which would take it seconds.
    testing::json_answer(res, testing::result_of(message, std::move(result)),
                         "application/json; charset=utf-8");
  });
  // Reading 75 MiB takes a sanitized build on a busy machine minutes: the time-outs are not what
  // is tested here.
  auto client = McpClient::connect_http(fake.url(), std::nullopt, {}, 60s, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  platform::testing::LogCapture capture;
  auto listed = (*client)->list_tools("large", 600s, nullptr);
  ASSERT_TRUE(listed) << listed.error().display();
  std::size_t bytes = 0;
  std::size_t fit = 0;
  for (std::size_t i = 0; i < kTools; ++i) {
    const std::size_t tool = ("t" + std::to_string(i)).size() + kMaxToolSchemaBytes;
    if (bytes + tool > kMaxToolDefinitionBytes) break;
    bytes += tool;
    ++fit;
  }
  ASSERT_EQ(listed->size(), fit);
  EXPECT_EQ(listed->back().name, "t" + std::to_string(fit - 1));
  EXPECT_EQ(
      warnings(capture),
      (std::vector<std::string>{fmt::format(
          "MCP server 'large' lists more than 67108864 bytes of tool definitions; {} left out",
          kTools - fit)}));
}

}  // namespace
}  // namespace quorvel::mcp_client
