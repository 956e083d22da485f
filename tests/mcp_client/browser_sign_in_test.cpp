// The browser sign-in of a server that refuses the client, end to end through real protocols: a
// streamable-HTTP MCP server that wants a bearer token, a fake authorisation server, and the test
// playing the browser through the loopback redirect. Then the stored token on the next start, and
// the sign-ins that must fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_authorization_server.h"
#include "fake_mcp_server.h"
#include "mcp_client/mcp_manager.h"
#include "mcp_client/token_store.h"
#include "support/mcp_peers.h"

namespace quorvel::mcp_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ServerStatus::Kind;
using ::testing::HasSubstr;

// A manager of one server with every event it sends collected.
class Watched {
 public:
  // The events are taken before start, so none sent during startup is lost. The collector thread
  // stores each event and wakes the waiters until receive returns empty.
  Watched(McpServerConfig config, const fs::path& token_folder) {
    McpManagerOptions options;
    options.timings = {100ms, 400ms, 50ms};
    options.connect.http_idle_timeout = 2s;
    options.token_folder = token_folder;
    options.sign_in.wait_limit = 20s;
    manager_ = std::make_unique<McpManager>(std::vector{std::move(config)}, options);
    receiver_.emplace(std::move(*manager_->take_events()));
    collector_ = std::thread([this] {
      while (auto event = receiver_->receive()) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(*event));
        changed_.notify_all();
      }
    });
    manager_->start();
  }
  // The manager is shut down first. Then the receiver is closed so the collector's receive returns
  // empty and the thread can be joined.
  ~Watched() {
    manager_->shutdown_and_wait();
    receiver_->close();
    collector_.join();
  }

  template <class T, class F>
  std::optional<T> wait_for(F match, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    // Every wake rescans all events collected so far, so an event that arrived before the call
    // still matches. The last match is kept, and nullopt is returned if none appears within the
    // limit.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& event : events_) {
        if (auto* typed = std::get_if<T>(&event); typed && match(*typed)) found = *typed;
      }
      return found.has_value();
    });
    return found;
  }
  std::optional<StatusChanged> wait_for_status(Kind kind) {
    return wait_for<StatusChanged>(
        [kind](const StatusChanged& e) { return e.status.kind == kind; });
  }
  template <class T>
  int count() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [](const auto& e) {
      return std::holds_alternative<T>(e);
    }));
  }

 private:
  std::unique_ptr<McpManager> manager_;
  std::optional<EventReceiver> receiver_;
  std::thread collector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<McpEvent> events_;
};

// Matches any event of the type being waited for.
auto any = [](const auto&) { return true; };

class BrowserSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-sign-in-XXXXXX";
    // mkdtemp replaces the X's in the buffer and returns it, giving each test its own folder for
    // stored tokens.
    root_ = mkdtemp(pattern);
    // The MCP server answers only a token the authorisation server issued. Every request of a
    // session carries the same token, so the last one recorded tells.
    auto gate = [this](const nlohmann::json& message, httplib::Response& res) {
      // The token is checked by prefix, so any token number the fake server issues is accepted.
      // Without a token, every method is refused with 401.
      if (!last_authorization().starts_with("Bearer issued-token-")) {
        res.status = 401;
      } else if (message.value("method", "") == "initialize") {
        res.set_header("Mcp-Session-Id", "s1");
        testing::json_answer(res, testing::result_of(message, {{"protocolVersion", "2024-11-05"}}));
      } else {
        testing::json_answer(
            res, testing::result_of(message, {{"tools", {testing::tool_named("echo")}}}));
      }
    };
    mcp_.on("initialize", gate);
    mcp_.on("tools/list", gate);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string last_authorization() {
    auto seen = mcp_.requests();
    if (seen.empty()) return {};
    // Header names are looked up in lower case.
    auto found = seen.back().headers.find("authorization");
    return found == seen.back().headers.end() ? std::string() : found->second;
  }

  McpServerConfig config() {
    McpServerConfig server;
    server.name = "guarded";
    server.url = mcp_.url();
    server.oauth = McpOAuthConfig{};
    server.oauth->client_id = testing::FakeAuthorizationServer::kClientId;
    server.oauth->auth_url = auth_.authorize_url();
    server.oauth->token_url = auth_.token_url();
    // The scopes hold two spaces, and the test expects the authorisation server to receive them
    // joined by one.
    server.oauth->scopes = "mcp:tools  offline";
    // The loopback redirect goes to a port that is free at this moment.
    server.oauth->redirect_port = static_cast<std::uint16_t>(test_support::free_loopback_port());
    return server;
  }
  fs::path folder() const { return root_ / "credentials" / "mcp"; }

  fs::path root_;
  testing::FakeMcpServer mcp_;
  testing::FakeAuthorizationServer auth_;
};

TEST_F(BrowserSignInTest, TheUserSignsInOnceAndTheTokenServesTheNextStart) {
  const McpServerConfig server = config();
  {
    Watched run(server, folder());
    // The first connect is refused, which shows as NeedsAuth with 401 in its message before the
    // sign-in URL is sent.
    auto refused = run.wait_for_status(Kind::NeedsAuth);
    ASSERT_TRUE(refused);
    EXPECT_THAT(refused->message.value_or(""), HasSubstr("401"));
    auto url = run.wait_for<AuthorizationUrl>(any);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->server, "guarded");
    // play_browser follows the URL through the fake authorisation server to the loopback redirect;
    // 200 is the listener's answer.
    EXPECT_EQ(testing::play_browser(url->url), 200);
    ASSERT_TRUE(run.wait_for_status(Kind::Connected));
    auto tools = run.wait_for<ToolsAdded>(any);
    ASSERT_TRUE(tools);
    // Tool names get "mcp__" and the server name as a prefix.
    EXPECT_EQ(tools->tools.front()->name(), "mcp__guarded__echo");
  }
  // Checked after the block, when the manager has shut down and no further request can come.
  EXPECT_EQ(last_authorization(), "Bearer issued-token-1");
  ASSERT_EQ(auth_.token_requests().size(), 1u);
  EXPECT_EQ(auth_.scopes(), std::vector<std::string>{"mcp:tools offline"});

  const fs::path file = folder() / "guarded.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The stored token file is readable and writable only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto stored = load_token(file);
  // load_token's outer result is the read and the inner one is the token, so both must be present.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "issued-token-1");
  EXPECT_EQ((*stored)->refresh_token, "refresh-issued-token-1");
  EXPECT_TRUE((*stored)->expires_at);
  EXPECT_EQ((*stored)->url, mcp_.url());

  // The next start connects with the stored token: no second sign-in.
  {
    Watched again(server, folder());
    ASSERT_TRUE(again.wait_for_status(Kind::Connected));
    // count does not wait, so it is checked only once Connected has been seen.
    EXPECT_EQ(again.count<AuthorizationUrl>(), 0);
  }
  // The stored token was used, so the authorisation server got no second code exchange.
  EXPECT_EQ(auth_.token_requests().size(), 1u);
}

TEST_F(BrowserSignInTest, AnExpiredStoredTokenIsNotSentAndTheUserSignsInAgain) {
  const McpServerConfig server = config();
  // The token expired an hour ago.
  const auto past =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - 1h;
  ASSERT_TRUE(save_token(folder() / "guarded.json",
                         {"issued-token-0", std::nullopt, std::nullopt, past, mcp_.url()}));
  Watched run(server, folder());
  auto url = run.wait_for<AuthorizationUrl>(any);
  ASSERT_TRUE(url);
  for (const auto& seen : mcp_.requests()) {
    // The failure message is built only when the check fails, which is when the header exists and
    // at can find it.
    EXPECT_EQ(seen.headers.count("authorization"), 0u) << seen.headers.at("authorization");
  }
  EXPECT_EQ(testing::play_browser(url->url), 200);
  ASSERT_TRUE(run.wait_for_status(Kind::Connected));
}

TEST_F(BrowserSignInTest, AFailedSignInIsReportedAndNoUnsafeEndpointIsUsed) {
  // The token endpoint refuses the code.
  {
    // The authorisation server refuses the code exchange with 400, which must end as Failed with
    // the endpoint's body in the text.
    auth_.set_token_status(400);
    Watched run(config(), folder());
    auto url = run.wait_for<AuthorizationUrl>(any);
    ASSERT_TRUE(url);
    EXPECT_EQ(testing::play_browser(url->url), 200);
    auto failed = run.wait_for_status(Kind::Failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status.failure,
              "OAuth failed: authorization failed: token endpoint returned 400 Bad Request: "
              "{\"error\":\"invalid_grant\"}");
    EXPECT_EQ(failed->message, failed->status.failure);
  }
  // A token URL in plain http on another host is refused before anything is shown or sent.
  McpServerConfig plain = config();
  // Same config, with only the token URL changed to plain http on a host that is not loopback.
  plain.oauth->token_url = "http://auth.example/token";
  const std::size_t asked = auth_.token_requests().size();
  Watched run(plain, folder());
  auto failed = run.wait_for_status(Kind::Failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.failure,
            "OAuth failed: URL error: token_url must use https unless its host is this machine "
            "(loopback)");
  // The refusal comes before any sign-in URL, code exchange or stored file.
  EXPECT_EQ(run.count<AuthorizationUrl>(), 0);
  EXPECT_EQ(auth_.token_requests().size(), asked);
  EXPECT_FALSE(fs::exists(folder() / "guarded.json"));
}

}  // namespace
}  // namespace quorvel::mcp_client
