// The loopback listener that receives the browser's redirect: how a request's parameters are
// read, which requests end the wait, and that nothing a stray, idle or forged request does keeps
// the real redirect from being served.
#include "mcp_client/callback_listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/cancel_flag.h"
#include "support/mcp_peers.h"

namespace quorvel::mcp_client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// CallbackParams holds code, error and state, in that order. Each value ends at the next '=', '&'
// or '?' and is then percent- and plus-decoded. The last repeat of a key wins, a key without '='
// is ignored, and an invalid escape becomes the fixed three bytes shown. A path with no query, and
// short or empty text, give no parameters.
TEST(CallbackRequestTest, ParametersAreReadFromTheRequestLine) {
  const struct {
    const char* request;
    CallbackParams params;
  } cases[] = {
      {"GET /?state=S&code=a%2Bb+c HTTP/1.1\r\nHost: x\r\n\r\n", {"a+b c", std::nullopt, "S"}},
      {"GET /?code=ab=cd&state=S HTTP/1.1", {"ab", std::nullopt, "S"}},
      {"GET /?code=a%3Db HTTP/1.1", {"a=b", std::nullopt, std::nullopt}},
      {"GET /?code=1&code=2&flag&other=x HTTP/1.1", {"2", std::nullopt, std::nullopt}},
      {"GET /?state=S?code=hidden HTTP/1.1", {std::nullopt, std::nullopt, "S"}},
      {"GET /?error=access_denied&state=%FF HTTP/1.1",
       {std::nullopt, "access_denied", "\xEF\xBF\xBD"}},
      {"GET /favicon.ico HTTP/1.1", {}},
      {"GET", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_request(c.request), c.params) << c.request;
}

// One raw request on its own connection; the whole answer.
std::string send_raw(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    (void)::write(fd, request.data(), request.size());
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) answer.append(buffer, got);
  }
  ::close(fd);
  return answer;
}

std::string get(int port, const std::string& target) {
  return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// A connection that is opened and left silent.
int open_idle(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

class CallbackListenerTest : public ::testing::Test {
 protected:
  // Short limits and room for few connections, so idle ones have to make way.
  void open(CallbackListenerOptions options = {300ms, 1s, 4}) {
    // A port found free can be taken before the bind, so up to five ports are tried.
    for (int attempt = 0; attempt < 5 && !listener_; ++attempt) {
      port_ = test_support::free_loopback_port();
      auto opened = CallbackListener::open(static_cast<std::uint16_t>(port_), options);
      if (opened) listener_.emplace(std::move(*opened));
    }
    ASSERT_TRUE(listener_);
  }
  std::future<tl::expected<std::string, OAuthError>> wait(std::chrono::milliseconds limit = 20s) {
    // The wait runs on its own thread so the test can send requests to it, always expecting the
    // state "the-state".
    return std::async(std::launch::async,
                      [this, limit] { return listener_->wait("the-state", shutdown_, limit); });
  }

  int port_ = 0;
  std::optional<CallbackListener> listener_;
  platform::CancelFlag shutdown_;
};

// Its time or memory figure is checked alone: a *Heavy suite takes the one lock of heavy tests.
using CallbackListenerHeavy = CallbackListenerTest;

TEST_F(CallbackListenerTest, StrayIdleAndForgedRequestsLeaveItWaiting) {
  open();
  auto code = wait();
  // This idle connection stays open through the whole test to show that it does not block the
  // others.
  const int idle = open_idle(port_);
  ::close(open_idle(port_));  // opened and closed without a word: no answer, no harm
  // Each stray request is answered 400 with its own page, and none echoes the code it carried.
  // Only the last has the right state, but it has no code.
  const struct {
    const char* target;
    const char* page;
  } strays[] = {
      {"/favicon.ico", "Missing state parameter."},
      {"/?code=stolen", "Missing state parameter."},
      {"/?state=forged&code=stolen", "Invalid state parameter."},
      {"/?state=forged&error=access_denied", "Invalid state parameter."},
      {"/?state=the-state", "No authorization code received."},
  };
  for (const auto& stray : strays) {
    const std::string answer = get(port_, stray.target);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 400")) << stray.target;
    EXPECT_THAT(answer, HasSubstr(stray.page)) << stray.target;
    EXPECT_THAT(answer, Not(HasSubstr("stolen"))) << stray.target;
  }
  // Only a GET is the browser's redirect.
  const std::string posted =
      send_raw(port_, "POST /?state=the-state&code=stolen HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // A POST with the right state and a code is answered 405 and ends nothing.
  EXPECT_THAT(posted, HasSubstr("HTTP/1.1 405"));
  EXPECT_THAT(posted, Not(HasSubstr("stolen")));
  // The wait is still pending after every stray request.
  EXPECT_EQ(code.wait_for(0s), std::future_status::timeout);

  const std::string answer = get(port_, "/?state=the-state&code=the-code");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("Authorization successful"));
  EXPECT_EQ(code.get(), "the-code");
  ::close(idle);
}

TEST_F(CallbackListenerHeavy, SilentConnectionsAreDroppedAndNeverLockTheBrowserOut) {
  open(CallbackListenerOptions{});
  auto code = wait();
  std::vector<int> idle;
  // Sixty-eight silent connections are held open against the default options. The real redirect
  // must still be answered, within a second unless AddressSanitizer is on.
  for (int i = 0; i < 68; ++i) idle.push_back(open_idle(port_));
  [[maybe_unused]] const auto asked = std::chrono::steady_clock::now();
  const std::string answer = get(port_, "/?state=the-state&code=the-code");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
#endif
  EXPECT_EQ(code.get(), "the-code");
  for (const int fd : idle) ::close(fd);

  // A silent connection is closed once its time to speak is over.
  listener_.reset();
  open();
  auto later = wait(5s);
  const int silent = open_idle(port_);
  [[maybe_unused]] const auto opened = std::chrono::steady_clock::now();
  char byte = 0;
  // read returns 0 once the listener closes the silent connection after its limit.
  EXPECT_EQ(::read(silent, &byte, 1), 0);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 3s);
#endif
  ::close(silent);
  shutdown_.set();
  // Setting the shutdown flag ends the wait with the shutdown error.
  EXPECT_EQ(later.get(), tl::unexpected(OAuthError::shutdown()));
}

TEST_F(CallbackListenerTest, AnErrorWithTheRightStateEndsItWithAPageThatEchoesNothing) {
  open();
  auto code = wait();
  // The error value carries an encoded script tag. The page shows fixed text and echoes none of
  // it, while the returned error holds the decoded value.
  const std::string answer =
      get(port_, "/?state=the-state&error=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(answer, HasSubstr("The authorization server reported an error."));
  EXPECT_THAT(answer, Not(HasSubstr("script")));
  auto result = code.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "authorization failed: <script>alert(1)</script>");
}

TEST_F(CallbackListenerTest, ItEndsOnShutdownOrItsTimeAndFreesThePort) {
  open();
  auto waited = wait();
  // The pause lets the wait start before the flag is set.
  std::this_thread::sleep_for(50ms);
  shutdown_.set();
  EXPECT_EQ(waited.get(), tl::unexpected(OAuthError::shutdown()));
  // The port is free again: a new listener binds it.
  listener_.reset();
  // Destroying the listener frees the port, so a new listener with default options binds it again.
  // A wait with an unset flag then ends at its 100ms limit.
  auto again = CallbackListener::open(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(again) << again.error().display();
  platform::CancelFlag never;
  EXPECT_EQ(again->wait("s", never, 100ms), tl::unexpected(OAuthError::listener_timed_out()));
}

TEST_F(CallbackListenerTest, APortInUseIsAnIoError) {
  open();
  // A second listener on a port already in use fails as an Io error that names the address.
  auto second = CallbackListener::open(static_cast<std::uint16_t>(port_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, OAuthError::Kind::Io);
  EXPECT_THAT(second.error().display(), HasSubstr("cannot listen on 127.0.0.1:"));
}

}  // namespace
}  // namespace quorvel::mcp_client
