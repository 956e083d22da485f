/*
 * Runs HttpClient against in-process servers. The tests cover flow control when the reader is
 * slow, the size cap of read_all, running out of file descriptors being reported as its own error,
 * the URL scheme check, idle and total timeouts together with GET and DELETE, and decoding body
 * text by its declared charset.
 */
#include "lm_bridge/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "lm_bridge/llm_error.h"
#include "platform/unique_fd.h"
#include "support/descriptor_shortage.h"
#include "support/fake_provider.h"
#include "support/web_test_server.h"

namespace quorvel::lm_bridge {
namespace {

using namespace std::chrono_literals;

TEST(HttpClientTest, ASlowReaderPausesTheTransferAndLosesNothing) {
  std::string body;
  // Builds about 4 MiB of comma-separated counters, so the reply spans hundreds of 16 KiB pieces
  // and is far above the 64 KiB pause threshold.
  for (int i = 0; body.size() < (4u << 20); ++i) {
    body += std::to_string(i) + ",";
  }
  test_support::FakeProvider fake;
  fake.enqueue(test_support::sse_reply(body, 16 * 1024));
  // Once more than 64 KiB is waiting, the transfer is paused until the reader catches up, and the
  // chunk size check below bounds what one read hands back.
  auto client = HttpClient::create({.total_timeout = 30s, .pause_above_bytes = 64 * 1024});
  ASSERT_TRUE(client);
  auto response = (*client)->post({fake.base_url() + "/chat/completions", {}, "{}"}, nullptr);
  ASSERT_TRUE(response) << response.error().message;
  std::string received;
  while (true) {
    auto chunk = (*response)->read_chunk();
    ASSERT_TRUE(chunk) << chunk.error().message;
    // An empty optional marks the end of the body; an error has already failed the assertion
    // above.
    if (!*chunk) {
      break;
    }
    // No single chunk exceeds 1 MiB, even after the reader has fallen well behind.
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
  // A 1000-byte body with a cap of 999 fails as TooLarge instead of returning a shortened body.
  auto all = (*response)->read_all(999);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, HttpErrorKind::TooLarge);
}

// With no descriptor left the socket cannot even be made: that is said, and it is not a server
// that may come back, so nothing retries it.
TEST(HttpClientTest, RunningOutOfDescriptorsIsNamedAndNotAConnectionError) {
  if (test_support::kShortageConfusesSanitizers) GTEST_SKIP() << "the sanitizers need a descriptor";
  test_support::FakeProvider fake;
  fake.enqueue(test_support::sse_reply("never sent", 16));
  auto client = HttpClient::create({.total_timeout = 30s});
  ASSERT_TRUE(client);
  std::optional<HttpError> error;
  {
    // The descriptors stay used up only inside this scope, so they are free again before the
    // assertions.
    const auto shortage = test_support::use_up_descriptors();
    ASSERT_EQ(shortage.error, EMFILE);
    auto response = (*client)->post({fake.base_url() + "/chat/completions", {}, "{}"}, nullptr);
    // The failure may come from post or from the first read, depending on when the socket is
    // opened, so both places are checked.
    if (!response) {
      error = response.error();
    } else {
      auto read = (*response)->read_all(1 << 20);
      if (!read) error = read.error();
    }
  }
  ASSERT_TRUE(error);
  // The message carries the system text for EMFILE.
  EXPECT_NE(error->message.find("Too many open files"), std::string::npos)
      << http_error_kind_name(error->kind) << ": " << error->message;
  EXPECT_FALSE(error->is_connect());
  // Wrapped as a request error, this failure is not retryable.
  EXPECT_FALSE(LlmError(LlmError::Request{*error}).is_retryable());
}

TEST(HttpClientTest, OnlyHttpAndHttpsUrls) {
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);
  auto response = (*client)->post({"file:///etc/passwd", {}, ""}, nullptr);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest);
}

// With an idle limit of 300 ms and no total limit, /steady finishes after about a second because
// its gaps are only 100 ms. /stall goes quiet for 700 ms after its first piece and ends with
// Timeout.
TEST(HttpClientTest, TheIdleLimitEndsOnlyATransferThatStopsMoving) {
  test_support::WebTestServer server;
  // A piece every 100 ms for a second, then (on /stall) silence after the first piece.
  for (const char* path : {"/steady", "/stall"}) {
    const bool stall = std::string(path) == "/stall";
    server.server().Get(path, [stall](const httplib::Request&, httplib::Response& res) {
      // An event stream, which the server sends as it comes rather than compressing it whole.
      res.set_chunked_content_provider(
          "text/event-stream", [stall](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 10; ++i) {
              // Both paths send their first piece after 100 ms; /stall then waits 700 ms before
              // each later piece.
              std::this_thread::sleep_for(stall && i > 0 ? 700ms : 100ms);
              // write returns false once the client has gone away, which ends the provider early.
              if (!sink.write("x", 1)) return false;
            }
            sink.done();
            return true;
          });
    });
  }
  server.server().Delete("/item", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method, "text/plain");
  });
  ASSERT_TRUE(server.start());
  // The client has no total timeout, so only the idle limit can end these transfers.
  auto client = HttpClient::create(
      {.total_timeout = std::nullopt, .connect_timeout = 2s, .idle_timeout = 300ms});
  ASSERT_TRUE(client);
  auto get = [&](const std::string& path) {
    HttpRequest request{server.origin() + path, {}, ""};
    request.method = HttpMethod::Get;
    auto response = (*client)->send(std::move(request), nullptr);
    EXPECT_TRUE(response);
    return (*response)->read_all(1024);
  };
  auto steady = get("/steady");
  ASSERT_TRUE(steady) << steady.error().message;
  EXPECT_EQ(*steady, std::string(10, 'x'));
  auto stalled = get("/stall");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::Timeout);

  HttpRequest removal{server.origin() + "/item", {}, ""};
  removal.method = HttpMethod::Delete;
  // A total timeout on the request itself is accepted by a client that has none.
  removal.total_timeout = 2s;
  auto deleted = (*client)->send(std::move(removal), nullptr);
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)->read_all(64).value_or(""), "DELETE");

  HttpRequest unbounded{server.origin() + "/item", {}, ""};
  // Neither this client nor the request sets a total timeout, and unlike the first client this one
  // has no idle limit, so the send is refused with InvalidRequest.
  auto none = HttpClient::create({.total_timeout = std::nullopt});
  ASSERT_TRUE(none);
  auto refused = (*none)->send(std::move(unbounded), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::InvalidRequest);
}

TEST(HttpClientTest, BodyTextFollowsTheCharset) {
  // Without a charset the bytes are kept as they are. A quoted iso-8859-1 charset turns the single
  // byte into its two-byte UTF-8 form. A byte that is invalid under utf-8, or any byte under an
  // unknown charset name, becomes the same three-byte replacement sequence.
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", ""), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=\"iso-8859-1\""), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("a\xFF", "application/json; charset=utf-8"), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("a\xFF", "text/plain; charset=no-such-charset"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvel::lm_bridge
