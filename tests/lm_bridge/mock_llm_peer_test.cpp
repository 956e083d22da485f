// The OpenAI-compatible client against a third-party mock server (npm @dwmkerr/mock-llm, pinned
// in tests/peers), started as a child process on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lm_bridge/openai_compat_provider.h"
#include "platform/process.h"
#include "reply_collector.h"
#include "support/mcp_peers.h"

namespace quorvel::lm_bridge {
namespace {

namespace fs = std::filesystem;
using conversation::Message;
using conversation::Role;

// Rules are matched last-wins; the echo rule answers everything else with the last user text.
constexpr std::string_view kConfig = R"yaml(streaming:
  chunkSize: 4
  chunkIntervalMs: 1
rules:
  - path: "/v1/chat/completions"
    method: "POST"
    match: "@"
    response:
      status: 200
      content: |
        {
          "id": "chatcmpl-echo",
          "object": "chat.completion",
          "model": "{{jmes request body.model}}",
          "choices": [{
            "message": {"role": "assistant", "content": "{{jmes request body.messages[-1].content}}"},
            "finish_reason": "stop"
          }]
        }
  - path: "/v1/chat/completions"
    match: "contains(body.messages[-1].content, 'use-tool')"
    response:
      status: 200
      content: |
        {
          "id": "chatcmpl-tool",
          "object": "chat.completion",
          "choices": [{
            "message": {
              "role": "assistant",
              "content": null,
              "tool_calls": [{"id": "call_9", "type": "function",
                              "function": {"name": "read_file", "arguments": "{\"path\":\"a.txt\"}"}}]
            },
            "finish_reason": "tool_calls"
          }],
          "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15}
        }
  - path: "/v1/chat/completions"
    match: "contains(body.messages[-1].content, 'error-401')"
    response:
      status: 401
      content: |
        {"error": {"message": "Incorrect API key provided.", "type": "invalid_request_error",
                   "param": null, "code": "invalid_api_key"}}
)yaml";

// Owns one child server process and the loopback port it listens on; the process is killed when
// the object is destroyed.
class MockLlmServer {
 public:
  // The suite checks for this file's existence to decide whether to run at all, so this path must
  // match where the peer dependencies get installed.
  static fs::path entry_point() {
    return test_support::source_dir() / "tests/peers/node_modules/@dwmkerr/mock-llm/dist/main.js";
  }

  // Starts the server and waits until it answers; false when it never did.
  bool start(const fs::path& config) {
    // Up to three launches, each on a newly chosen port, so a port taken before the child binds it
    // costs only one attempt. The loop stops as soon as process_ holds a ready child.
    for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
      port_ = test_support::free_loopback_port();
      platform::ProcessOptions options;
      options.program = "node";
      options.arguments = {entry_point().string(), "--config", config.string()};
      options.environment = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port_)}};
      options.stdout_mode = platform::StdioMode::Null;
      options.stderr_mode = platform::StdioMode::Null;
      auto started = platform::SystemProcessLauncher().start(options);
      // A launch failure such as a missing node binary ends at once without retrying, since
      // another port would not help.
      if (!started) {
        return false;
      }
      process_.emplace(std::move(*started));
      // A child that never became ready is killed and cleared, so the next attempt starts clean
      // and a final empty process_ reports failure.
      if (!wait_until_ready()) {
        (void)process_->kill_and_wait();
        process_.reset();
      }
    }
    return process_.has_value();
  }

  // Kills the child so a failed or skipped suite does not leave a server running.
  ~MockLlmServer() {
    if (process_) {
      (void)process_->kill_and_wait();
    }
  }

  // Includes the /v1 prefix because the config's rules match /v1/chat/completions.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  // Polls /health up to 150 times with a 100 ms pause and a 200 ms connect timeout, so it waits at
  // least 15 s before giving up. It stops early if the child dies.
  bool wait_until_ready() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    for (int i = 0; i < 150; ++i) {
      // An empty result means the exit state could not be read, and a held value means the child
      // has exited; either way, polling further is pointless.
      if (auto exited = process_->try_wait(); !exited || exited->has_value()) {
        return false;
      }
      if (auto res = client.Get("/health"); res && res->status == 200) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  int port_ = 0;
  std::optional<platform::Process> process_;
};

// One server serves the whole suite through static members, so every test shares its port and its
// config.
class MockLlmPeer : public ::testing::Test {
 protected:
  // Returns quietly when the peer is not installed, leaving SetUp to skip each test. The process
  // id in the directory name keeps concurrent runs from overwriting each other's config.
  static void SetUpTestSuite() {
    if (!fs::exists(MockLlmServer::entry_point())) {
      return;
    }
    config_dir_ = fs::temp_directory_path() / ("quorvel-mock-llm-" + std::to_string(::getpid()));
    fs::create_directories(config_dir_);
    std::ofstream(config_dir_ / "mock-llm.yaml") << kConfig;
    server_ = new MockLlmServer();
    // A failed start leaves server_ null, which SetUp turns into a test failure rather than a
    // skip, because the peer is installed but broken.
    if (!server_->start(config_dir_ / "mock-llm.yaml")) {
      delete server_;
      server_ = nullptr;
    }
  }

  // Deleting the server kills the child through its destructor. The error_code overload keeps a
  // failed directory removal from throwing during teardown.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (!config_dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(config_dir_, ignored);
    }
  }

  // Absence of the peer is checked before the null server, so a missing install skips while a
  // failed start fails.
  void SetUp() override {
    if (!fs::exists(MockLlmServer::entry_point())) {
      GTEST_SKIP() << "tests/peers/node_modules is absent: run scripts/install-deps.sh";
    }
    ASSERT_NE(server_, nullptr) << "mock-llm did not start";
    // The API key "mock-key" is distinctive so that a later test can assert it never appears in
    // error text.
    auto provider = OpenAiCompatProvider::create("gpt-4o", server_->base_url(), "mock-key",
                                                 std::chrono::seconds(20));
    ASSERT_TRUE(provider.has_value());
    provider_ = std::move(*provider);
  }

  // Sends one user message with no system text and no tools, and caps max_tokens at 64. A whole
  // (non-streamed) reply still comes back as a ChatStream, which collect_reply drains.
  tl::expected<ChatStream, LlmError> ask(std::string text, bool stream) {
    ChatSettings settings;
    settings.stream = stream;
    settings.max_tokens = 64;
    return provider_->chat(std::nullopt, {}, {Message::text(Role::User, std::move(text))}, settings,
                           nullptr);
  }

  // Raw owning pointer created in SetUpTestSuite and deleted in TearDownTestSuite; it stays null
  // when the server is absent or failed to start.
  static inline MockLlmServer* server_ = nullptr;
  static inline fs::path config_dir_;
  std::shared_ptr<OpenAiCompatProvider> provider_;
};

// The config streams in 4-character chunks, so the streamed case only passes if the pieces are
// joined back into the exact original text.
TEST_F(MockLlmPeer, EchoesStreamedAndWhole) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    auto reply = ask("hello from quorvel, in several chunks", stream);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto collected = testing::collect_reply(*reply);
    ASSERT_FALSE(collected.error) << collected.error->display();
    EXPECT_EQ(collected.text, "hello from quorvel, in several chunks");
    EXPECT_EQ(collected.finish_reason_text, "stop");
  }
}

// The word use-tool triggers the tool rule, whose canned body fixes the id, the name, the raw
// argument string and a total of 15 tokens checked here.
TEST_F(MockLlmPeer, WholeReplyWithToolCallAndUsage) {
  auto reply = ask("please use-tool", false);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  const auto collected = testing::collect_reply(*reply);
  ASSERT_FALSE(collected.error) << collected.error->display();
  ASSERT_EQ(collected.calls.size(), 1u);
  // Only one call is expected, so the first map entry is that call whatever key it is stored
  // under.
  const auto& call = collected.calls.begin()->second;
  EXPECT_EQ(call.id, "call_9");
  EXPECT_EQ(call.name, "read_file");
  EXPECT_EQ(call.arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(collected.finish_reason_text, "tool_calls");
  ASSERT_TRUE(collected.usage);
  EXPECT_EQ(collected.usage->total_tokens, 15u);
}

// error-401 triggers the rule that answers with status 401 and an error object.
TEST_F(MockLlmPeer, ErrorsWholeAndInsideAStream) {
  auto whole = ask("error-401", false);
  ASSERT_FALSE(whole.has_value());
  const auto* status = whole.error().get_if<LlmError::ApiStatus>();
  ASSERT_NE(status, nullptr) << whole.error().debug();
  EXPECT_EQ(status->status, 401);
  EXPECT_TRUE(whole.error().is_permanent());
  // The error text must not echo the API key.
  EXPECT_EQ(whole.error().display().find("mock-key"), std::string::npos);

  // The server reports a failure in a 200 stream as an error object: it must not look like an
  // empty success.
  auto streamed = ask("error-401", true);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().display();
  const auto collected = testing::collect_reply(*streamed);
  // The message from the server's error object has to survive into the collected error's display
  // text.
  ASSERT_TRUE(collected.error);
  EXPECT_NE(collected.error->display().find("Incorrect API key provided."), std::string::npos);
}

}  // namespace
}  // namespace quorvel::lm_bridge
