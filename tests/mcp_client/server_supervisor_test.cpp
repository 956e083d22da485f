// The supervisor of one server: what it reports and when, how it reconnects after the server
// dies or floods it with requests, how a refusal leads to the authenticate tool and a new token to
// a new connection, how a tool call finds a stale tool list, and how many tools it registers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "fake_mcp_server.h"
#include "mcp_client/mcp_tool.h"
#include "mcp_client/server_handle.h"
#include "mcp_client/supervised_server.h"
#include "platform/log.h"
#include "support/mcp_peers.h"

namespace quorvel::mcp_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ServerStatus::Kind;
using testing::FakeMcpServer;
using testing::lines_in;
using testing::status_is;
using testing::Supervised;

TEST(ServerSupervisorTest, AKilledServerIsReportedAndReconnected) {
  char pattern[] = "/tmp/quorvel-mcp-supervisor-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  const fs::path pid_file = root / "pid";
  McpServerConfig config;
  config.name = "everything";
  config.command = "/bin/sh";
  config.args = {"-c", "echo $$ > '" + pid_file.string() + "'; exec node '" +
                           test_support::everything_server_script().string() + "' stdio"};
  Supervised server(config);
  server.run();

  const int connected = server.wait_for(status_is(Kind::Connected));
  ASSERT_GE(connected, 0);
  ASSERT_GE(server.wait_for([](auto& e) { return std::holds_alternative<ToolsAdded>(e); }), 0);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  const int removed = server.wait_for(
      [](auto& e) { return std::holds_alternative<ToolsRemoved>(e); }, connected + 1);
  const int lost =
      server.wait_for(status_is(Kind::Failed, "transport closed; reconnecting"), connected + 1);
  const int again = server.wait_for(status_is(Kind::Connected), connected + 1);
  ASSERT_GE(removed, 0);
  ASSERT_GT(lost, removed);
  ASSERT_GT(again, lost);
  EXPECT_GE(server.wait_for(status_is(Kind::Pending), lost + 1), 0);

  auto result = server.handle().call_tool("echo", {{"message", "back"}}, false, nullptr);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "Echo: back");
  server.stop();
  fs::remove_all(root);
}

TEST(ServerSupervisorTest, ADisabledServerSendsNothingAndAnEntryWithoutAServerEndsAtOnce) {
  McpServerConfig disabled;
  disabled.name = "off";
  disabled.command = "true";
  disabled.disabled = true;
  Supervised off(disabled);
  off.handle().run();
  EXPECT_EQ(off.handle().status().kind, Kind::Disabled);

  McpServerConfig nothing;
  nothing.name = "nothing";
  Supervised empty(nothing);
  empty.handle().run();  // returns: a configuration error is not retried
  ASSERT_GE(empty.wait_for(status_is(Kind::Failed)), 0);
  EXPECT_EQ(empty.handle().status(),
            ServerStatus::failed(
                "MCP configuration error: MCP server config must specify either `command` or "
                "`url`"));
  EXPECT_TRUE(off.events().empty());
  EXPECT_EQ(empty.events().size(), 1u);
}

TEST(ServerSupervisorTest, AServerOverHttpThatGoesAwayIsReconnectedWhenItIsBack) {
  test_support::EverythingHttpServer everything;
  ASSERT_TRUE(everything.start());
  McpServerConfig config;
  config.name = "everything";
  config.url = everything.url();
  Supervised server(config);
  server.run();
  const int connected = server.wait_for(status_is(Kind::Connected));
  ASSERT_GE(connected, 0);

  // Its event stream breaks and it cannot be reached: the session is over.
  everything.stop();
  const int lost =
      server.wait_for(status_is(Kind::Failed, "transport closed; reconnecting"), connected + 1);
  ASSERT_GE(lost, 0);
  ASSERT_TRUE(everything.start());
  ASSERT_GE(server.wait_for(status_is(Kind::Connected), lost + 1), 0);
  auto result = server.handle().call_tool("echo", {{"message", "back"}}, false, nullptr);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "Echo: back");
}

TEST(ServerSupervisorTest, FailedAttemptsBackOffUpToTheLimit) {
  McpServerConfig config;
  config.name = "gone";
  config.url = "http://127.0.0.1:1/mcp";  // nobody listens: every attempt fails at once
  Supervised server(config, {100ms, 150ms, 50ms});
  server.run();
  // Five failures: the waits after the first four are 100, 150, 150, 150 ms (doubling would
  // give 200, 400, 800).
  int from = 0;
  std::vector<int> failures;
  for (int i = 0; i < 5; ++i) {
    from = server.wait_for(status_is(Kind::Failed), from);
    ASSERT_GE(from, 0) << i;
    failures.push_back(from++);
  }
  server.stop();
  const auto events = server.events();
  auto delays = server.handle().chosen_delays();
  ASSERT_GE(delays.size(), 4u);
  delays.resize(4);
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{100ms, 150ms, 150ms, 150ms}));
  // Each wait ends in the next attempt, which starts with Pending.
  for (std::size_t i = 0; i + 1 < failures.size(); ++i) {
    EXPECT_TRUE(status_is(Kind::Pending)(events[failures[i] + 1])) << i;
  }
}

TEST(ServerSupervisorTest, AListingIsCleanedAndARepeatedNameKeepsItsFirstTool) {
  FakeMcpServer fake;
  fake.on("tools/list", [](const nlohmann::json& message, httplib::Response& res) {
    nlohmann::json odd = testing::tool_named("ec\x1bho");
    odd["description"] =
        "says <tools_added>x</tools_added>\x07"
        "back";
    nlohmann::json again = testing::tool_named("echo");
    again["inputSchema"]["properties"] = {{"other", {{"type", "string"}}}};
    testing::json_answer(res, testing::result_of(message, {{"tools", {odd, again}}}));
  });
  McpServerConfig config;
  config.name = "s";
  config.url = fake.url();
  Supervised server(config);
  server.run();
  const int added = server.wait_for([](auto& e) { return std::holds_alternative<ToolsAdded>(e); });
  ASSERT_GE(added, 0);
  const auto tools = std::get<ToolsAdded>(server.events()[added]).tools;
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->name(), "mcp__s__echo");
  const auto listed = server.handle().tool_list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].description, "says xback");
  EXPECT_EQ(server.handle().param_names("ec\x1bho"), (std::vector<std::string>{"text"}));
}

TEST(ServerSupervisorTest, ARefusedServerOffersTheAuthenticateToolAndReconnectsWithItsToken) {
  FakeMcpServer fake;
  fake.on("initialize", [](const nlohmann::json&, httplib::Response& res) { res.status = 401; });
  McpServerConfig config;
  config.name = "locked";
  config.url = fake.url();
  Supervised server(config);
  server.run();

  const int refused = server.wait_for(status_is(Kind::NeedsAuth));
  ASSERT_GE(refused, 0);
  const int offered =
      server.wait_for([](auto& e) { return std::holds_alternative<AuthToolRegistered>(e); });
  ASSERT_GT(offered, refused);
  auto tool = std::get<AuthToolRegistered>(server.events()[offered]).tool;
  EXPECT_EQ(tool->name(), "mcp__locked__authenticate");
  EXPECT_EQ(tool->approval_kind({}), "silent");

  platform::CancelFlag never;
  EXPECT_EQ(tool->call(nlohmann::json::array(), {}, "c", never),
            agent_core::ToolOutput::error("Missing required 'token' argument"));
  fake.on("initialize", [](const nlohmann::json& message, httplib::Response& res) {
    testing::json_answer(res, testing::result_of(message, {{"protocolVersion", "2024-11-05"}}));
  });
  EXPECT_EQ(
      tool->call({{"token", "tok"}}, {}, "c", never),
      agent_core::ToolOutput::success("Authentication token set; reconnecting to MCP server."));
  ASSERT_GE(server.wait_for(status_is(Kind::Connected), offered), 0);
  EXPECT_EQ(fake.posts_of("initialize").back().headers.at("authorization"), "Bearer tok");
}

TEST(ServerSupervisorTest, ATokenArrivingWhileConnectingLeadsToAnotherAttempt) {
  FakeMcpServer fake;
  std::atomic<int> attempts{0};
  fake.on("initialize", [&](const nlohmann::json& message, httplib::Response& res) {
    if (attempts++ == 0) std::this_thread::sleep_for(500ms);
    testing::json_answer(res, testing::result_of(message, {{"protocolVersion", "2024-11-05"}}));
  });
  McpServerConfig config;
  config.name = "slow";
  config.url = fake.url();
  Supervised server(config);
  server.run();
  while (attempts.load() == 0) std::this_thread::sleep_for(5ms);
  server.handle().set_bearer_token("fresh");
  server.handle().cancel_connection();

  ASSERT_GE(server.wait_for(status_is(Kind::Connected)), 0);
  EXPECT_EQ(fake.posts_of("initialize").back().headers.at("authorization"), "Bearer fresh");
  for (const auto& event : server.events()) {
    auto* changed = std::get_if<StatusChanged>(&event);
    EXPECT_FALSE(changed && changed->status.kind == Kind::Failed) << changed->status.failure;
  }
}

TEST(ServerSupervisorTest, AStaleToolListIsRefreshedAndTheCallMadeOnceMore) {
  struct Case {
    int code;
    bool reads;
    int calls;
  };
  // -32601 and -32602 (the call never ran) retry for every tool; -32603 only for a tool that
  // only reads.
  const Case cases[] = {{-32601, false, 2}, {-32602, false, 2}, {-32602, true, 2},
                        {-32603, false, 1}, {-32603, true, 2},  {-32600, true, 1}};
  for (const auto& c : cases) {
    FakeMcpServer fake;
    std::atomic<int> calls{0};
    fake.on("tools/call", [&](const nlohmann::json& message, httplib::Response& res) {
      if (calls++ == 0) {
        testing::json_answer(res, testing::error_of(message, c.code, "stale"));
      } else {
        testing::json_answer(res,
                             testing::result_of(message, {{"content", nlohmann::json::array()}}));
      }
    });
    McpServerConfig config;
    config.name = "s";
    config.url = fake.url();
    Supervised server(config);
    server.run();
    ASSERT_GE(server.wait_for(status_is(Kind::Connected)), 0);
    (void)server.handle().call_tool("echo", nlohmann::json::object(), c.reads, nullptr);
    EXPECT_EQ(calls.load(), c.calls) << c.code << " reads=" << c.reads;
    EXPECT_EQ(fake.posts_of("tools/list").size(), c.calls == 2 ? 2u : 1u) << c.code;
  }
}

std::size_t deletes(const FakeMcpServer& fake) {
  std::size_t count = 0;
  for (const auto& seen : fake.requests()) count += seen.method == "DELETE" ? 1 : 0;
  return count;
}

TEST(ServerSupervisorTest, ACallKeepsItsSessionThroughAReconnectAndTheSessionEndsAfterIt) {
  FakeMcpServer fake;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  fake.on("tools/call", [&](const nlohmann::json& message, httplib::Response& res) {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return released; });
    testing::json_answer(
        res, testing::result_of(message, {{"content", {{{"type", "text"}, {"text", "slow"}}}}}));
  });
  McpServerConfig config;
  config.name = "s";
  config.url = fake.url();
  Supervised server(config);
  server.run();
  const int first = server.wait_for(status_is(Kind::Connected));
  ASSERT_GE(first, 0);
  auto call = std::async(std::launch::async, [&] {
    return server.handle().call_tool("echo", nlohmann::json::object(), false, nullptr);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return started; }));
  }

  // A token arrives (as through the authenticate tool): the server reconnects meanwhile.
  server.handle().set_bearer_token("fresh");
  server.handle().cancel_connection();
  ASSERT_GE(server.wait_for(status_is(Kind::Connected), first + 1), 0);
  EXPECT_EQ(deletes(fake), 0u);
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  auto result = call.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "slow");

  // The old session ends with its last call; the new one at shutdown.
  for (int i = 0; i < 500 && deletes(fake) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(deletes(fake), 1u);
  server.stop();
  EXPECT_EQ(deletes(fake), 2u);
}

TEST(ServerSupervisorHeavy, ACallStillRunningAtShutdownEndsWithItsSession) {
  FakeMcpServer fake;
  std::atomic<bool> started{false};
  fake.on("tools/call", [&](const nlohmann::json& message, httplib::Response& res) {
    started = true;
    std::this_thread::sleep_for(3s);
    testing::json_answer(res, testing::result_of(message, {{"content", nlohmann::json::array()}}));
  });
  McpServerConfig config;
  config.name = "s";
  config.url = fake.url();
  Supervised server(config);
  server.run();
  const int first = server.wait_for(status_is(Kind::Connected));
  ASSERT_GE(first, 0);
  auto call = std::async(std::launch::async, [&] {
    return server.handle().call_tool("echo", nlohmann::json::object(), false, nullptr);
  });
  while (!started) std::this_thread::sleep_for(5ms);
  server.handle().cancel_connection();
  ASSERT_GE(server.wait_for(status_is(Kind::Connected), first + 1), 0);
  [[maybe_unused]] const auto stopping = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_FALSE(call.get());
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
#endif
}

TEST(ServerSupervisorTest, AServerThatFloodsUsWithRequestsIsReportedAndConnectedAgain) {
  const std::string too_many(kTooManyRequests);
  // Over standard streams the flood comes during the handshake: the attempt fails.
  char pattern[] = "/tmp/quorvel-mcp-flood-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  McpServerConfig stdio;
  stdio.name = "hostile";
  stdio.command = QUORVEL_FLOODING_MCP_SERVER;
  stdio.args = {"--flood", "start", "--starts", (root / "starts").string()};
  {
    Supervised server(stdio);
    server.run();
    ASSERT_GE(server.wait_for(status_is(Kind::Failed, "MCP service error: " + too_many)), 0);
    for (int i = 0; i < 500 && lines_in(root / "starts") < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(lines_in(root / "starts"), 2u);
  }
  fs::remove_all(root);

  // Over HTTP it comes during a call on a running session: the session is lost for that reason.
  FakeMcpServer fake;
  auto progress = std::make_shared<testing::FloodProgress>();
  fake.on("tools/call", [progress](const nlohmann::json&, httplib::Response& res) {
    testing::flood_answer(res, progress);
  });
  fake.set_answer_delay(200ms);
  McpServerConfig http;
  http.name = "hostile";
  http.url = fake.url();
  Supervised server(http);
  server.run();
  const int connected = server.wait_for(status_is(Kind::Connected));
  ASSERT_GE(connected, 0);
  auto call = server.handle().call_tool("echo", nlohmann::json::object(), false, nullptr);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().display(), "MCP service error: " + too_many);
  const int lost = server.wait_for(status_is(Kind::Failed, too_many + "; reconnecting"));
  ASSERT_GT(lost, connected);
  // On a slow machine the next attempt may be under way already.
  if (const ServerStatus now = server.handle().status(); now.kind == Kind::Failed) {
    EXPECT_EQ(now, ServerStatus::failed(too_many));
  }
  EXPECT_GE(server.wait_for(status_is(Kind::Connected), lost + 1), 0);
}

TEST(ServerSupervisorHeavy, AHundredThousandToolsRegisterAThousandWithOneWarning) {
  FakeMcpServer fake;
  nlohmann::json tools = nlohmann::json::array();
  for (int i = 0; i < 100'000; ++i) tools.push_back(testing::tool_named("t" + std::to_string(i)));
  fake.set_tools(tools);
  McpServerConfig config;
  config.name = "many";
  config.url = fake.url();
  config.tool_timeout_ms = 300'000;
  platform::testing::LogCapture capture;
  Supervised server(config);
  server.run();
  // Reading a page of 13 MB takes seconds in a build with sanitizers.
  ASSERT_GE(server.wait_for(status_is(Kind::Connected), 0, 300s), 0);
  const auto listed = server.handle().tool_list();
  ASSERT_EQ(listed.size(), kMaxListedTools);
  EXPECT_EQ(listed.front().name, "mcp__many__t0");
  EXPECT_EQ(listed.back().name, "mcp__many__t999");
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.level == platform::LogLevel::Warn) warnings.push_back(record.text);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "MCP server 'many' lists more than 1000 tools; 99000 left out"});
}

TEST(ServerSupervisorHeavy, AServerThatEndsSoonAfterEachStartWaitsLongerAndItsOldToolsAreFreed) {
  struct Case {
    const char* label;
    std::chrono::milliseconds steady_session;
    // The delays the supervisor chose before its first 20 restarts.
    std::vector<std::chrono::milliseconds> delays;
  };
  // Every session lives 100 ms after its tools were listed: shorter than 10 s, longer than
  // 20 ms, whatever the machine's load.
  std::vector<std::chrono::milliseconds> doubling{20ms, 40ms, 80ms, 160ms};
  doubling.resize(20, 320ms);
  for (const Case& c : {Case{"sessions shorter than steady", 10s, doubling},
                        Case{"sessions longer than steady", 20ms,
                             std::vector<std::chrono::milliseconds>(20, 20ms)}}) {
    char pattern[] = "/tmp/quorvel-mcp-restarts-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const fs::path starts = root / "starts";
    McpServerConfig config;
    config.name = "brief";
    config.command = QUORVEL_HOSTILE_MCP_SERVER;
    config.args = {"--tools", "5", "--exit-after", "100", "--starts", starts.string()};
    // The front end is held up, as by a run that holds the agent: the events wait in the channel.
    Supervised server(config, {20ms, 320ms, 10ms, c.steady_session}, /*collect=*/false);
    server.run();
    // Each session's schemas, shared by the handle's tool list and the session's tool objects.
    std::set<std::weak_ptr<const std::string>, std::owner_less<>> schemas;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (server.handle().chosen_delays().size() < 20 &&
           std::chrono::steady_clock::now() < give_up) {
      for (const auto& tool : server.handle().tool_list()) schemas.insert(tool.input_schema);
      std::this_thread::sleep_for(2ms);
    }
    auto delays = server.handle().chosen_delays();
    ASSERT_GE(delays.size(), 20u) << c.label;
    delays.resize(20);
    EXPECT_EQ(delays, c.delays) << c.label;
    // What the sessions that ended listed is freed, though no event has been taken yet.
    EXPECT_GE(schemas.size(), 5u * 10) << c.label;
    const auto alive = std::count_if(schemas.begin(), schemas.end(),
                                     [](const auto& schema) { return !schema.expired(); });
    EXPECT_LE(alive, 5) << c.label;

    server.stop();
    server.collect_events();
    (void)server.wait_for([](const McpEvent&) { return false; }, 0, 300ms);
    std::size_t queued_tools = 0;
    for (const auto& event : server.events()) {
      if (const auto* added = std::get_if<ToolsAdded>(&event)) queued_tools += added->tools.size();
    }
    EXPECT_LE(queued_tools, 5u) << c.label;
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace quorvel::mcp_client
