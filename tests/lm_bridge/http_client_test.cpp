#include "lm_bridge/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_provider.h"

namespace quorvel::lm_bridge {
namespace {

using namespace std::chrono_literals;

TEST(HttpClientTest, ASlowReaderPausesTheTransferAndLosesNothing) {
  std::string body;
  for (int i = 0; body.size() < (4u << 20); ++i) {
    body += std::to_string(i) + ",";
  }
  test_support::FakeProvider fake;
  fake.enqueue(test_support::sse_reply(body, 16 * 1024));
  auto client = HttpClient::create({.total_timeout = 30s, .pause_above_bytes = 64 * 1024});
  ASSERT_TRUE(client);
  auto response = (*client)->post({fake.base_url() + "/chat/completions", {}, "{}"}, nullptr);
  ASSERT_TRUE(response) << response.error().message;
  std::string received;
  while (true) {
    auto chunk = (*response)->read_chunk();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) {
      break;
    }
    EXPECT_LE((*chunk)->size(), 1u << 20);
    received += **chunk;
    if (received.size() < (1u << 20)) {
      std::this_thread::sleep_for(20ms);  // fall behind while the first MiB arrives
    }
  }
  EXPECT_EQ(received, body);
}

TEST(HttpClientTest, ReadAllStopsAtTheCap) {
  test_support::FakeProvider fake;
  fake.enqueue(test_support::error_reply(500, std::string(1000, 'e')));
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);
  auto response = (*client)->post({fake.base_url() + "/chat/completions", {}, "{}"}, nullptr);
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)->status(), 500);
  auto all = (*response)->read_all(999);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, HttpErrorKind::TooLarge);
}

TEST(HttpClientTest, OnlyHttpAndHttpsUrls) {
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);
  auto response = (*client)->post({"file:///etc/passwd", {}, ""}, nullptr);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest);
}

TEST(HttpClientTest, BodyTextFollowsTheCharset) {
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", ""), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=\"iso-8859-1\""), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("a\xFF", "application/json; charset=utf-8"), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("a\xFF", "text/plain; charset=no-such-charset"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvel::lm_bridge
