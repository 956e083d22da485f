// The three HTTP exchanges of streamable HTTP, against a loopback server that answers each case:
// how an answer is classified, the lenient rule for notifications, the headers sent, and
// redirects, which are never followed.
#include "mcp_client/lenient_http_client.h"

#include <gtest/gtest.h>

#include "fake_mcp_server.h"

namespace quorvel::mcp_client {
namespace {

using namespace std::chrono_literals;
using ExchangeKind = HttpExchangeError::Kind;
using testing::FakeMcpServer;

// The request has an id and the notification none; the bodyless 200 cases below show the client
// judging the two differently.
const nlohmann::json kRequest = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
const nlohmann::json kNotification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

// Each client gets its own HTTP client with a two-second connect limit and no total or idle limit;
// `token` stays unset unless given.
LenientHttpClient client_for(const std::string& url, std::optional<std::string> token = {}) {
  auto http = lm_bridge::HttpClient::create(
      {.total_timeout = std::nullopt, .connect_timeout = 2s, .idle_timeout = std::nullopt});
  EXPECT_TRUE(http);
  return LenientHttpClient(*http, url, std::move(token), 5s, 5s);
}

// One answer the fake gives and what post_message must make of it: a success of `kind`, or a
// failure of `error` whose display is compared only when `display` is not empty.
struct PostCase {
  const char* label;
  nlohmann::json message;
  std::function<void(httplib::Response&)> answer;
  // The answer's kind, or the error's kind and display.
  std::optional<PostAnswer::Kind> kind;
  std::optional<ExchangeKind> error;
  std::string display;
};

TEST(LenientHttpClientTest, ClassifiesEachAnswer) {
  const PostCase cases[] = {
      {"bodyless 200 to a notification",
       kNotification,
       [](auto& res) { res.status = 200; },
       PostAnswer::Kind::Accepted,
       {},
       ""},
      {"bodyless 200 to a request",
       kRequest,
       [](auto& res) { res.status = 200; },
       {},
       ExchangeKind::UnexpectedContentType,
       "Unexpected content type: (none)"},
      {"text/plain to a notification",
       kNotification,
       [](auto& res) { res.set_content("ok", "text/plain"); },
       {},
       ExchangeKind::UnexpectedContentType,
       "Unexpected content type: text/plain"},
      {"202", kRequest, [](auto& res) { res.status = 202; }, PostAnswer::Kind::Accepted, {}, ""},
      {"204", kRequest, [](auto& res) { res.status = 204; }, PostAnswer::Kind::Accepted, {}, ""},
      {"json with a charset",
       kRequest,
       [](auto& res) {
         // Parameters after the media type are allowed, but the next case shows the type itself
         // must match in its exact case.
         res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})",
                         "application/json; charset=utf-8");
       },
       PostAnswer::Kind::Json,
       {},
       ""},
      {"json in capitals",
       kRequest,
       [](auto& res) { res.set_content("{}", "APPLICATION/JSON"); },
       {},
       ExchangeKind::UnexpectedContentType,
       "Unexpected content type: APPLICATION/JSON"},
      {"json that does not parse",
       kRequest,
       [](auto& res) { res.set_content("{nope", "application/json"); },
       {},
       ExchangeKind::Client,
       ""},
      {"an event stream",
       kRequest,
       [](auto& res) { res.set_content("data: {}\n\n", "text/event-stream"); },
       PostAnswer::Kind::EventStream,
       {},
       ""},
      {"401 with a challenge",
       kRequest,
       [](auto& res) {
         // A 401 counts as needing sign-in only with a WWW-Authenticate header; without one, and
         // for a 403 even with one, it is an ordinary client error.
         res.status = 401;
         res.set_header("WWW-Authenticate", "Bearer realm=\"mcp\"");
       },
       {},
       ExchangeKind::AuthRequired,
       "Auth required (401 Unauthorized)"},
      {"401 without a challenge",
       kRequest,
       [](auto& res) { res.status = 401; },
       {},
       ExchangeKind::Client,
       "Client error: HTTP status 401 Unauthorized"},
      {"403 with a challenge",
       kRequest,
       [](auto& res) {
         res.status = 403;
         res.set_header("WWW-Authenticate", "Bearer");
       },
       {},
       ExchangeKind::Client,
       "Client error: HTTP status 403 Forbidden"},
      {"404",
       kRequest,
       [](auto& res) { res.status = 404; },
       {},
       ExchangeKind::Client,
       "Client error: HTTP status 404 Not Found"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps handlers and records apart, and the request and the
    // notification both get the case's answer.
    FakeMcpServer server;
    server.on("tools/list", [&](const nlohmann::json&, httplib::Response& res) { c.answer(res); });
    server.on("notifications/initialized",
              [&](const nlohmann::json&, httplib::Response& res) { c.answer(res); });
    auto answer = client_for(server.url()).post_message(c.message, std::nullopt, 5s, nullptr);
    if (c.kind) {
      ASSERT_TRUE(answer) << c.label << ": " << answer.error().display();
      EXPECT_EQ(answer->kind, *c.kind) << c.label;
    } else {
      ASSERT_FALSE(answer) << c.label;
      EXPECT_EQ(answer.error().kind, *c.error) << c.label;
      if (!c.display.empty()) {
        EXPECT_EQ(answer.error().display(), c.display) << c.label;
      }
    }
  }
}

TEST(LenientHttpClientTest, SendsTheSessionAndABearerOnlyForANonEmptyToken) {
  FakeMcpServer server;
  server.on("tools/list", [](const nlohmann::json& message, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "s\xC3\xA9");  // not usable as text: ignored
    testing::json_answer(res, testing::result_of(message, {{"tools", nlohmann::json::array()}}));
  });
  auto with_token = client_for(server.url(), "tok");
  auto answer = with_token.post_message(kRequest, "session-9", 5s, nullptr);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->session_id);
  // An empty token counts as none: this request, also sent without a session, carries neither
  // header.
  ASSERT_TRUE(client_for(server.url(), "").post_message(kRequest, std::nullopt, 5s, nullptr));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The first request carries the bearer made from the token and the session id handed to
  // post_message.
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].headers.at("mcp-session-id"), "session-9");
  // The client offers both answer forms, the event stream first, and sends its message as JSON.
  EXPECT_EQ(seen[0].headers.at("accept"), "text/event-stream, application/json");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(seen[1].headers.contains("authorization"));
  EXPECT_FALSE(seen[1].headers.contains("mcp-session-id"));
}

TEST(LenientHttpClientTest, EventStreamAndSessionEndStatuses) {
  FakeMcpServer server;
  auto client = client_for(server.url());
  // A GET answered with 405 means the server has no event stream, and this gets its own error
  // text.
  server.set_get_status(405);
  auto no_stream = client.get_stream("s", std::nullopt, nullptr);
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().display(), "Server does not support SSE");

  // This route lies outside the /mcp paths and answers GET with a JSON content type, and
  // get_stream still succeeds on it.
  server.server().Get("/json-stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("data: {}\n\n", "application/json");
  });
  EXPECT_TRUE(client_for(server.origin() + "/json-stream").get_stream("s", "7", nullptr));

  server.server().Delete("/gone",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.server().Delete("/refuses",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
  // The fake answers DELETE with 200 by default; a 405 also counts as success, while a 404 is an
  // error whose display names the status.
  EXPECT_TRUE(client.delete_session("s"));
  EXPECT_TRUE(client_for(server.origin() + "/refuses").delete_session("s"));
  auto gone = client_for(server.origin() + "/gone").delete_session("s");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().display().find("404"), std::string::npos);
}

TEST(LenientHttpClientTest, ARedirectIsNotFollowed) {
  FakeMcpServer elsewhere;
  FakeMcpServer server;
  server.on("tools/list", [&](const nlohmann::json&, httplib::Response& res) {
    // A 307 to a second fake server on another port.
    res.set_redirect(elsewhere.url(), 307);
  });
  // The answer must fail and the second server must see no request at all, so neither the bearer
  // token nor the session id leaves the first origin.
  auto answer = client_for(server.url(), "secret").post_message(kRequest, "session-1", 5s, nullptr);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(elsewhere.requests().empty()) << "the session id and the bearer went elsewhere";
}

}  // namespace
}  // namespace quorvel::mcp_client
