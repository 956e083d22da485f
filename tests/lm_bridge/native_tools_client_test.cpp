#include "lm_bridge/native_tools_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "support/web_test_server.h"

namespace quorvel::lm_bridge {
namespace {

using nlohmann::json;
using test_support::WebTestServer;

ZaiSearchRequest query(std::string text) {
  ZaiSearchRequest request;
  request.search_query = std::move(text);
  return request;
}

struct Seen {
  std::string path;
  std::string body;
  std::string authorization;
  std::string content_type;
  std::string accept_language;
};

// A provider's tool endpoints below "/api/paas/v4" that record each request and answer with the
// scripted status, content type and body.
class NativeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({request.path, request.body, request.get_header_value("Authorization"),
                         request.get_header_value("Content-Type"),
                         request.get_header_value("Accept-Language")});
      }
      response.status = status_;
      response.set_content(reply_, reply_type_);
    };
    server_.server().Post("/api/paas/v4/reader", handler);
    server_.server().Post("/api/paas/v4/web_search", handler);
    ASSERT_TRUE(server_.start());
  }

  std::string base() const { return server_.origin() + "/api/paas/v4"; }

  Seen only_request() {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_.size(), 1u);
    return seen_.empty() ? Seen{} : seen_.front();
  }

  WebTestServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string reply_ = "{}";
  std::string reply_type_ = "application/json";
  platform::CancelFlag cancel_;
};

TEST_F(NativeToolsTest, ReaderSendsExactlyUrlAndMarkdownWithItsHeaders) {
  ZaiToolsClient client(base(), "key-123");
  auto reply = client.read(ZaiReaderRequest::markdown(" https://example.com/a "), &cancel_);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  const Seen seen = only_request();
  EXPECT_EQ(seen.path, "/api/paas/v4/reader");
  EXPECT_EQ(seen.body, R"({"return_format":"markdown","url":" https://example.com/a "})");
  EXPECT_EQ(seen.authorization, "Bearer key-123");
  EXPECT_EQ(seen.content_type, "application/json; charset=UTF-8");
  EXPECT_EQ(seen.accept_language, "en-US,en");
}

TEST_F(NativeToolsTest, SearchSendsTheDefaultsInKeyOrder) {
  ZaiToolsClient client(base() + "///", "k");
  ZaiSearchRequest request;
  request.search_query = "";
  ASSERT_TRUE(client.search(request, &cancel_).has_value());
  const Seen seen = only_request();
  EXPECT_EQ(seen.path, "/api/paas/v4/web_search");
  EXPECT_EQ(seen.body,
            R"({"count":10,"search_engine":"search_pro","search_intent":true,"search_query":""})");
}

TEST(NativeToolsEndpointTest, TrailingSlashesGiveTheSameEndpoints) {
  for (const char* base :
       {"https://h/api/paas/v4", "https://h/api/paas/v4/", "https://h/api/paas/v4///"}) {
    ZaiToolsClient client(base, "k");
    EXPECT_EQ(client.reader_endpoint(), "https://h/api/paas/v4/reader");
    EXPECT_EQ(client.search_endpoint(), "https://h/api/paas/v4/web_search");
  }
}

TEST(NativeToolsBodyTest, SetOptionalFieldsAreWrittenAndOthersLeftOut) {
  ZaiSearchRequest search;
  search.search_query = "q";
  search.count = 3;
  search.search_intent = false;
  search.include_image = true;
  search.search_recency_filter = "oneWeek";
  EXPECT_EQ(search_body(search, ZaiSearchDefaults{"engine_x", 7}).dump(),
            R"({"count":3,"include_image":true,"search_engine":"engine_x","search_intent":false,)"
            R"("search_query":"q","search_recency_filter":"oneWeek"})");
  ZaiReaderRequest read;
  read.url = "u";
  read.no_cache = true;
  EXPECT_EQ(reader_body(read).dump(), R"({"no_cache":true,"url":"u"})");
}

TEST_F(NativeToolsTest, FailuresGiveTheirExactTexts) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {401, R"({"error":{"code":"1001","message":"bad key"}})",
       R"(API returned 401 Unauthorized: {"error":{"code":"1001","message":"bad key"}})"},
      {200, "not json", "JSON (de)serialization failed: "},
      {200, "{} {}", "JSON (de)serialization failed: "},
  };
  ZaiToolsClient client(base(), "k");
  for (const Case& c : cases) {
    status_ = c.status;
    reply_ = c.body;
    auto reply = client.read(ZaiReaderRequest::markdown("u"), &cancel_);
    ASSERT_FALSE(reply.has_value()) << c.body;
    const std::string text = reply.error().display();
    if (c.status == 200) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
      EXPECT_GT(text.size(), c.expected.size()) << "the JSON reader's reason is missing";
    } else {
      EXPECT_EQ(text, c.expected);
      EXPECT_FALSE(reply.error().get_if<LlmError::ApiStatus>()->retry_hint);
    }
  }
}

TEST_F(NativeToolsTest, ByteOrderMarksAreDroppedBeforeParsing) {
  ZaiToolsClient client(base(), "k");
  for (const std::string& body :
       {std::string("\xEF\xBB\xBF{\"a\":1}"), std::string("\xFF\xFE{\0\"\0a\0\"\0:\0001\0}\0", 16),
        std::string("\xFE\xFF\0{\0\"\0a\0\"\0:\0001\0}", 16)}) {
    reply_ = body;
    auto reply = client.search(query("q"), &cancel_);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(*reply, json::parse(R"({"a":1})"));
  }
}

TEST_F(NativeToolsTest, ACharsetOtherThanUtf8IsDecoded) {
  reply_ = "{\"t\":\"caf\xE9\"}";
  reply_type_ = "application/json; charset=ISO-8859-1";
  auto reply = ZaiToolsClient(base(), "k").read(ZaiReaderRequest::markdown("u"), &cancel_);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ((*reply)["t"], "caf\xC3\xA9");
}

TEST(NativeToolsConnectionTest, AClosedPortAndATimeOutAreConnectionErrors) {
  platform::CancelFlag cancel;
  int closed_port = 0;
  {
    WebTestServer gone;
    ASSERT_TRUE(gone.start());
    closed_port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port) + "/v4/";
  auto refused = ZaiToolsClient(base, "k").read(ZaiReaderRequest::markdown("u"), &cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "API connection error: error sending request for url (http://127.0.0.1:" +
                std::to_string(closed_port) + "/v4/reader)");

  WebTestServer slow;
  slow.server().Post("/web_search", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    response.set_content("{}", "application/json");
  });
  ASSERT_TRUE(slow.start());
  ZaiToolsClient client(slow.origin(), "k", std::chrono::milliseconds(200));
  auto timed_out = client.search(query("q"), &cancel);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().display(), "API connection error: error sending request for url (" +
                                             slow.origin() + "/web_search)");
}

TEST(NativeToolsConcurrencyTest, TwoSearchesOnOneClientRunTogether) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  WebTestServer server;
  server.server().Post("/web_search", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    // Each request waits for the other: served one after the other, both would time out.
    const bool together =
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; });
    response.set_content(together ? R"({"search_result":[{"title":"t"}]})" : "{}",
                         "application/json");
  });
  ASSERT_TRUE(server.start());
  const ZaiToolsClient client(server.origin(), "k");
  platform::CancelFlag cancel;
  auto first = std::async(std::launch::async, [&] { return client.search(query("a"), &cancel); });
  auto second = client.search(query("b"), &cancel);
  auto first_reply = first.get();
  ASSERT_TRUE(first_reply.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(first_reply->contains("search_result"));
  EXPECT_TRUE(second->contains("search_result"));
}

}  // namespace
}  // namespace quorvel::lm_bridge
