/*
 * Runs perform_web_request against a local test server whose /page route counts its hits and
 * answers "host " plus the Host header it received. Each test builds its request with request_for,
 * then adds the pinning, address limit, timeout, head check or cancel flag it needs. It then reads
 * either the reply's head and body or the RequestFailure, whose kind maps to a fixed text that
 * names the URL.
 */
#include "lm_bridge/web_transfer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/web_test_server.h"

namespace quorvel::lm_bridge {
namespace {

using test_support::WebTestServer;

class WebTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get(
        "/page", [this](const httplib::Request& request, httplib::Response& response) {
          ++hits_;
          response.set_content("host " + request.get_header_value("Host"), "text/plain");
        });
    ASSERT_TRUE(server_.start());
  }

  // Every request starts with a ten-second limit and environment_proxy off; each test overrides
  // fields afterwards.
  WebRequest request_for(const std::string& url) {
    WebRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(10);
    request.environment_proxy = false;
    return request;
  }

  WebTestServer server_;
  std::atomic<int> hits_{0};
};

TEST_F(WebTransferTest, APinnedNameConnectsOnlyToItsAddresses) {
  const std::string port = std::to_string(server_.port());
  // The host name resolves only through the pinned addresses. The body shows that the Host header
  // still carries the name and port, not the address.
  WebRequest request = request_for("http://pinned.test:" + port + "/page");
  request.pinned_host = "pinned.test";
  request.pinned_port = static_cast<std::uint16_t>(server_.port());
  request.pinned_addresses = {"127.0.0.1"};
  request.connect_only_to = std::vector{platform::net::IpAddress::v4(127, 0, 0, 1)};
  auto reply = perform_web_request(request, HeadCheck{}, nullptr);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->body, "host pinned.test:" + port);
}

TEST_F(WebTransferTest, AConnectionOutsideTheAllowedAddressesIsRefusedAtTheSocket) {
  WebRequest request = request_for(server_.origin() + "/page");
  // The only allowed address is not the server's, so the connect fails, and hits_ staying 0 shows
  // that no request reached the route.
  request.connect_only_to = std::vector{platform::net::IpAddress::v4(198, 51, 100, 7)};
  auto reply = perform_web_request(request, HeadCheck{}, nullptr);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text(), "error sending request for url (" + server_.origin() + "/page)");
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(WebTransferTest, AZeroLimitTimesOutBeforeConnecting) {
  WebRequest request = request_for(server_.origin() + "/page");
  // A zero limit fails as a Send error before the server is reached.
  request.timeout = std::chrono::milliseconds(0);
  auto reply = perform_web_request(request, HeadCheck{}, nullptr);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, RequestFailureKind::Send);
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(WebTransferTest, TheHeadCheckCanLeaveTheBodyUnread) {
  // The check sees the head before the body. Returning false for status 200 leaves the body
  // unread, while the head's status and length are still filled.
  auto reply = perform_web_request(
      request_for(server_.origin() + "/page"),
      [](const WebHead& head) { return head.status != 200; }, nullptr);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_FALSE(reply->body_read);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(reply->head.status, 200);
  // The body is "host " (5 characters) plus the Host value, which is the port's digits and 10 more
  // characters.
  EXPECT_EQ(reply->head.content_length, 5u + std::to_string(server_.port()).size() + 10u);
}

TEST_F(WebTransferTest, ASetCancelFlagAbortsTheTransfer) {
  platform::CancelFlag cancel;
  // The flag is set before the call, so the transfer fails and returns no reply.
  cancel.set();
  auto reply = perform_web_request(request_for(server_.origin() + "/page"), HeadCheck{}, &cancel);
  EXPECT_FALSE(reply.has_value());
}

TEST(RequestFailureTest, KindsAndTexts) {
  // A Builder failure's text names no URL; the other kinds put the URL in parentheses.
  EXPECT_EQ((RequestFailure{RequestFailureKind::Builder, ""}).text(), "builder error");
  EXPECT_EQ((RequestFailure{RequestFailureKind::Redirect, "http://h/"}).text(),
            "error following redirect for url (http://h/)");
  EXPECT_EQ((RequestFailure{RequestFailureKind::Body, "u"}).text(),
            "request or response body error for url (u)");
  EXPECT_EQ((RequestFailure{RequestFailureKind::Decode, "u"}).text(),
            "error decoding response body for url (u)");
  EXPECT_EQ((RequestFailure{RequestFailureKind::Upgrade, "u"}).text(),
            "error upgrading connection for url (u)");
}

}  // namespace
}  // namespace quorvel::lm_bridge
