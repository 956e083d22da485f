// A whole MCP session over streamable HTTP against a loopback server: the handshake with its
// session id, the event stream, requests the server makes on an answer's stream, paging, error
// answers, a slow answer that streams past the idle limit, and the end of the session.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fake_mcp_server.h"
#include "mcp_client/mcp_client.h"

namespace quorvel::mcp_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeMcpServer;
using testing::json_answer;
using testing::result_of;
using testing::SeenRequest;
using testing::tool_named;

// Short limits keep failures quick. The 300 ms idle limit is what the streaming test at the end of
// the call tests outlasts, and the delete limit bounds how long close waits on the DELETE that
// ends the session.
ConnectOptions quick() {
  ConnectOptions options;
  options.http_connect_timeout = 2s;
  options.http_idle_timeout = 300ms;
  options.http_delete_timeout = 2s;
  return options;
}

// On failure this records a non-fatal failure with the error text and returns nullptr, so each
// caller's ASSERT_TRUE(client) stops its test.
std::shared_ptr<McpClient> connect(const FakeMcpServer& server,
                                   std::optional<std::string> token = {}) {
  auto client = McpClient::connect_http(server.url(), token, quick(), 5s, nullptr);
  EXPECT_TRUE(client) << client.error().display();
  return client ? *client : nullptr;
}

TEST(StreamableHttpTest, HandshakeCarriesTheSessionAndClosingEndsIt) {
  FakeMcpServer server;
  // A 200 on GET lets the client open the event stream, so the test can check that the GET carries
  // the session id.
  server.set_get_status(200);
  auto client = connect(server, "tok");
  ASSERT_TRUE(client);
  auto tools = client->list_tools("s", 5s, nullptr);
  ASSERT_TRUE(tools) << tools.error().display();
  client->close();

  const auto init = server.posts_of("initialize");
  ASSERT_EQ(init.size(), 1u);
  // The session id comes from the answer to initialize, so only the requests after it can carry
  // one; session-1 is the id every later request must echo.
  EXPECT_FALSE(init[0].headers.contains("mcp-session-id"));
  EXPECT_EQ(init[0].message["params"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init[0].message["params"]["clientInfo"]["name"], "quorvel");
  const auto initialized = server.posts_of("notifications/initialized");
  ASSERT_EQ(initialized.size(), 1u);
  EXPECT_EQ(initialized[0].headers.at("mcp-session-id"), "session-1");
  EXPECT_EQ(server.posts_of("tools/list").at(0).headers.at("mcp-session-id"), "session-1");
  // Each flag keeps the verdict of the last GET or DELETE seen, so a later request without the
  // right headers turns it false again.
  bool got = false;
  bool deleted = false;
  for (const auto& seen : server.requests()) {
    if (seen.method == "GET") got = seen.headers.at("mcp-session-id") == "session-1";
    if (seen.method == "DELETE") {
      // Ending the session must send both the session id and the bearer token given at connect.
      deleted = seen.headers.at("mcp-session-id") == "session-1" &&
                seen.headers.at("authorization") == "Bearer tok";
    }
  }
  EXPECT_TRUE(got) << "the event stream was never opened";
  EXPECT_TRUE(deleted) << "the session was not ended";
}

TEST(StreamableHttpTest, ServerRequestsOnAnAnswerStreamAreAnswered) {
  FakeMcpServer server;
  server.on("tools/call", [](const nlohmann::json& message, httplib::Response& res) {
    // One answer stream holds two server requests, a notification and the call's result, in that
    // order; the result still comes back while the requests are answered separately.
    testing::sse_answer(
        res, {{{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "ping"}},
              {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "sampling/createMessage"}},
              {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {}}},
              result_of(message, {{"content", {{{"type", "text"}, {"text", "done"}}}}})});
  });
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto result = client->call_tool("slow", nlohmann::json::object(), 5s, nullptr);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "done");

  // The answers go out on a thread of their own; give them a moment.
  std::vector<nlohmann::json> replies;
  // A POST without "method" is a reply. Only the two requests get one, not the notification, so
  // the loop waits for 2, polling at most 100 times 20 ms, about 2 s.
  for (int i = 0; i < 100 && replies.size() < 2; ++i) {
    replies.clear();
    for (const auto& seen : server.requests()) {
      if (seen.method == "POST" && !seen.message.contains("method"))
        replies.push_back(seen.message);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& reply : replies) {
    if (reply["id"] == "p1") {
      // A ping is answered with an empty result.
      EXPECT_EQ(reply["result"], nlohmann::json::object());
    } else {
      EXPECT_EQ(reply["id"], 7);
      // The sampling request is refused with the JSON-RPC code for an unknown method.
      EXPECT_EQ(reply["error"]["code"], -32601);
    }
  }
}

TEST(StreamableHttpTest, TheEventStreamIsAnsweredAndReopenedWhereItBrokeOff) {
  FakeMcpServer server;
  server.set_get_status(200);
  // One event with id e1 carries a ping from the server. After it the stream ends, so the client
  // has to open it again.
  server.set_get_events(
      "id: e1\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"from-get\",\"method\":\"ping\"}\n\n");
  auto client = connect(server);
  ASSERT_TRUE(client);
  std::vector<SeenRequest> gets;
  bool answered = false;
  // Polls up to 150 times 20 ms, about 3 s, until the stream has been opened twice and the ping's
  // answer has been posted.
  for (int i = 0; i < 150 && (gets.size() < 2 || !answered); ++i) {
    std::this_thread::sleep_for(20ms);
    gets.clear();
    for (const auto& seen : server.requests()) {
      if (seen.method == "GET") gets.push_back(seen);
      if (seen.method == "POST" && seen.message.value("id", nlohmann::json()) == "from-get") {
        answered = seen.message.contains("result");
      }
    }
  }
  ASSERT_GE(gets.size(), 2u);
  EXPECT_FALSE(gets[0].headers.contains("last-event-id"));
  // The reopened stream resumes after the last event seen, so it names e1.
  EXPECT_EQ(gets[1].headers.at("last-event-id"), "e1");
  EXPECT_TRUE(answered) << "the ping on the event stream was not answered";
}

TEST(StreamableHttpTest, AnAnswerThatStreamsPastTheIdleLimitSucceeds) {
  FakeMcpServer server;
  server.on("tools/call", [](const nlohmann::json& message, httplib::Response& res) {
    // 12 progress notifications and then the result, 13 events 100 ms apart. Each event arrives
    // well inside the 300 ms idle limit, so the stream never counts as idle.
    std::vector<nlohmann::json> events(
        12, {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {}}});
    events.push_back(result_of(message, {{"content", {{{"type", "text"}, {"text", "late"}}}}}));
    testing::sse_answer(res, std::move(events), 100ms);
  });
  auto client = connect(server);
  ASSERT_TRUE(client);
  // 1.3 s of streaming against an idle limit of 0.3 s, within a 5 s tool time-out.
  auto result = client->call_tool("slow", nlohmann::json::object(), 5s, nullptr);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "late");
}

TEST(StreamableHttpTest, ACallThatOutlastsItsLimitTimesOut) {
  FakeMcpServer server;
  server.on("tools/call", [](const nlohmann::json& message, httplib::Response& res) {
    // The handler sleeps 600 ms against the call's 200 ms limit, so the client gives up first.
    std::this_thread::sleep_for(600ms);
    json_answer(res, result_of(message, {{"content", nlohmann::json::array()}}));
  });
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto result = client->call_tool("slow", nlohmann::json::object(), 200ms, nullptr);
  ASSERT_FALSE(result);
  // The limit is shown as an ISO 8601 duration: 200 ms is PT0.2S.
  EXPECT_EQ(result.error().display(), "MCP service error: request timeout after PT0.2S");
}

TEST(StreamableHttpTest, ResultsErrorsAndPaging) {
  FakeMcpServer server;
  std::atomic<int> pages{0};
  server.on("tools/list", [&](const nlohmann::json& message, httplib::Response& res) {
    // a -> b -> a: the repeated cursor ends the paging.
    const std::string cursor = message.contains("params")
                                   ? message["params"].value("cursor", std::string("start"))
                                   : "start";
    ++pages;
    // Traced: the first request has no cursor, reads as "start" and gets next "a". Cursor "a" gets
    // "b", and "b" gets "a" again. The client stops at that repeat, after 3 pages: t-start, t-a,
    // t-b.
    const std::string next = cursor == "b" ? "a" : cursor == "a" ? "b" : "a";
    json_answer(res,
                result_of(message, {{"tools", {tool_named("t-" + cursor)}}, {"nextCursor", next}}));
  });
  server.on("tools/call", [](const nlohmann::json& message, httplib::Response& res) {
    const std::string name = message["params"]["name"];
    if (name == "broken") {
      json_answer(res, testing::error_of(message, -32602, "bad arguments"));
      return;
    }
    json_answer(
        res,
        result_of(message, {{"isError", true},
                            {"content",
                             {{{"type", "text"}, {"text", "a"}},
                              {{"type", "image"}, {"data", ""}, {"mimeType", "image/png"}},
                              {{"type", "resource"}, {"resource", {{"uri", "x"}, {"text", "r"}}}},
                              {{"type", "resource"}, {"resource", {{"uri", "y"}, {"blob", ""}}}},
                              {{"type", "resource_link"}, {"uri", "z"}}}}}));
  });
  auto client = connect(server);
  ASSERT_TRUE(client);

  auto tools = client->list_tools("s", 5s, nullptr);
  ASSERT_TRUE(tools) << tools.error().display();
  EXPECT_EQ(pages.load(), 3);
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[1].name, "t-a");
  EXPECT_EQ((*tools)[2].name, "t-b");

  // The arguments are an array, not an object. The request sent is expected to leave "arguments"
  // out, as checked just below.
  auto flagged = client->call_tool("any", nlohmann::json::array({1}), 5s, nullptr);
  ASSERT_TRUE(flagged);
  // isError in a result is a successful call carrying a flag, not a failed call.
  EXPECT_TRUE(flagged->is_error);
  // Each content item adds its text: "a", the image's placeholder, the resource text "r", the
  // blob's placeholder and the link's placeholder, joined with no separator.
  EXPECT_EQ(flagged->text, "a[image content]r[binary resource][resource link]");
  EXPECT_FALSE(server.posts_of("tools/call").at(0).message["params"].contains("arguments"));

  auto refused = client->call_tool("broken", nlohmann::json::object(), 5s, nullptr);
  ASSERT_FALSE(refused);
  // A JSON-RPC error answer becomes a failed result that keeps the server's code.
  EXPECT_EQ(refused.error().rpc_code, -32602);
  EXPECT_EQ(refused.error().display(), "MCP service error: Mcp error: -32602: bad arguments");
}

TEST(StreamableHttpTest, PagingEndsAtAnEmptyCursorAndAfterThePageCap) {
  struct Case {
    const char* label;
    // The next cursor after page n.
    std::function<std::string(int)> next;
    std::size_t pages;
  };
  const Case cases[] = {
      {"an empty cursor", [](int) { return std::string(); }, 1},
      {"a new cursor every time", [](int n) { return "c" + std::to_string(n); }, kMaxToolPages},
  };
  for (const auto& c : cases) {
    FakeMcpServer server;
    std::atomic<int> pages{0};
    server.on("tools/list", [&](const nlohmann::json& message, httplib::Response& res) {
      // Post-increment numbers the pages from 0, so page n gets cursor c.next(n).
      const int n = pages++;
      json_answer(res, result_of(message, {{"tools", {tool_named("t" + std::to_string(n))}},
                                           {"nextCursor", c.next(n)}}));
    });
    auto client = connect(server);
    ASSERT_TRUE(client) << c.label;
    // The limit is longer than in the other tests, since up to kMaxToolPages round trips happen
    // under it.
    auto tools = client->list_tools("s", 20s, nullptr);
    ASSERT_TRUE(tools) << c.label << ": " << tools.error().display();
    EXPECT_EQ(static_cast<std::size_t>(pages.load()), c.pages) << c.label;
    EXPECT_EQ(tools->size(), c.pages) << c.label;
  }
}

TEST(StreamableHttpTest, AServerThatForgotTheSessionClosesTheTransport) {
  FakeMcpServer server;
  auto client = connect(server);
  ASSERT_TRUE(client);
  // The handler is set after connect, so the handshake succeeds and only the later request gets
  // the 404.
  server.on("tools/list", [](const nlohmann::json&, httplib::Response& res) { res.status = 404; });
  auto tools = client->list_tools("s", 5s, nullptr);
  ASSERT_FALSE(tools);
  EXPECT_NE(tools.error().display().find("404"), std::string::npos);
  // A 404 on a request with a session id means the session is gone, and the client closes instead
  // of retrying.
  EXPECT_TRUE(client->is_closed());
}

TEST(StreamableHttpTest, AnUnacceptedInitializedNotificationFailsTheHandshake) {
  FakeMcpServer server;
  // The handshake's last step is refused with 500 after initialize itself succeeded.
  server.on("notifications/initialized",
            [](const nlohmann::json&, httplib::Response& res) { res.status = 500; });
  auto client = McpClient::connect_http(server.url(), std::nullopt, quick(), 5s, nullptr);
  ASSERT_FALSE(client);
  // The failure is reported as an initialization error, not a transport one, and its text keeps
  // the status.
  EXPECT_EQ(client.error().kind, McpError::Kind::Initialization);
  EXPECT_NE(client.error().display().find("500"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::mcp_client
