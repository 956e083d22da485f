// The built program's set-up, `quorvel init` and the first interactive run, on a
// pseudo-terminal against a loopback endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "agent_core/context/context_fixture.h"
#include "cli/headless_fixture.h"
#include "cli/terminal_session.h"
#include "platform/files.h"
#include "support/fake_provider.h"
#include "support/web_test_server.h"

namespace quorvel::cli {
namespace {

using agent_core::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TerminalSession;

constexpr std::string_view kGoodKey = "sk-live-7f3a9c";

const std::string kUserFile = R"(# my own notes on this file
provider = "openai"  # chosen by hand
billing = "subscription"
model = "pinned-model"

[[mcp_servers]]
# the filesystem server
name = "fs"
command = "/bin/true"
args = ["--root", "/srv"]
)";

// An OpenAI-compatible endpoint: its model listing takes only kGoodKey, its chat answers with
// one text.
class SetupBinary : public ::testing::Test {
 protected:
  SetupBinary() {
    std::filesystem::create_directories(work_dir());
    server_.server().Get(
        "/v1/models", [this](const httplib::Request& request, httplib::Response& response) {
          std::lock_guard lock(mutex_);
          keys_seen_.push_back(request.get_header_value("Authorization"));
          response.status =
              request.get_header_value("Authorization") == "Bearer " + std::string(kGoodKey) ? 200
                                                                                             : 401;
          response.set_content("{\"data\":[]}", "application/json");
        });
    server_.server().Post("/v1/chat/completions", [this](const httplib::Request& request,
                                                         httplib::Response& response) {
      std::lock_guard lock(mutex_);
      chat_keys_.push_back(request.get_header_value("Authorization"));
      chat_models_.push_back(
          nlohmann::json::parse(request.body, nullptr, false).value("model", std::string()));
      response.set_content(text_reply("hello after setup"), "text/event-stream");
    });
    EXPECT_TRUE(server_.start());
  }

  std::filesystem::path work_dir() const { return home_.path() / "work"; }
  std::filesystem::path config_file() const {
    return home_.path() / "config" / "quorvel" / "config.toml";
  }
  std::string base_url() const { return server_.origin() + "/v1"; }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home_.path().string()},
        {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
        {"TERM", "xterm"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }

  void write_user_file(std::string_view text, mode_t mode) const {
    std::filesystem::create_directories(config_file().parent_path());
    std::ofstream(config_file()) << text;
    ASSERT_EQ(::chmod(config_file().c_str(), mode), 0);
  }

  std::string saved() const { return platform::read_file(config_file(), 1 << 20).value_or(""); }

  // At the loop's prompt: one message, its answer, then Ctrl-D.
  static void chat_once_and_leave(TerminalSession& session) {
    ASSERT_TRUE(session.expect_prompt());
    session.type("hi\r");
    ASSERT_TRUE(session.expect("hello after setup"));
    ASSERT_TRUE(session.expect_prompt());
    session.type("\x04");
    ASSERT_EQ(session.wait_exit(), 0);
  }

  TempDir home_;
  test_support::WebTestServer server_;
  std::mutex mutex_;
  std::vector<std::string> keys_seen_;
  std::vector<std::string> chat_keys_;
  std::vector<std::string> chat_models_;
};

TEST_F(SetupBinary, InitTakesTheKeyUnseenAndKeepsTheRestOfTheFile) {
  write_user_file(kUserFile, 0644);
  TerminalSession session(work_dir(), environment(), {"init"});
  ASSERT_TRUE(session.expect("Quorvel setup"));
  ASSERT_TRUE(session.expect("  Provider [3]: "));
  session.type("\r");
  ASSERT_TRUE(session.expect("  Base URL [https://api.openai.com/v1]: "));
  session.type(base_url() + "\r");
  ASSERT_TRUE(session.expect("  Paste your API key: "));
  session.type("sk-wrong-1234\r");
  ASSERT_TRUE(session.expect(" rejected that key"));
  ASSERT_TRUE(session.expect("  Paste your API key: "));
  session.type(std::string(kGoodKey) + "\r");
  ASSERT_TRUE(session.expect("key accepted"));
  ASSERT_TRUE(session.expect("saved to " + config_file().string()));
  ASSERT_TRUE(session.expect("using gpt-4o-mini on " + base_url()));
  ASSERT_EQ(session.wait_exit(), 0);

  EXPECT_THAT(session.output(), Not(HasSubstr(kGoodKey)));
  EXPECT_THAT(session.output(), Not(HasSubstr("sk-wrong")));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(keys_seen_.size(), 2u);
  }
  EXPECT_EQ(saved(), std::string(R"(# my own notes on this file
provider = "openai"  # chosen by hand
billing = "subscription"
model = "pinned-model"
api_key = ")") + std::string(kGoodKey) +
                         "\"\nbase_url = \"" + base_url() + R"("

[[mcp_servers]]
# the filesystem server
name = "fs"
command = "/bin/true"
args = ["--root", "/srv"]
)");
  struct stat info {};
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SetupBinary, CtrlCAtTheKeyPromptLeavesTheTerminalAsItWasAndSavesNothing) {
  write_user_file(kUserFile, 0600);
  TerminalSession session(work_dir(), environment(), {"--provider", "openai", "init"});
  ASSERT_TRUE(session.expect("  Base URL [https://api.openai.com/v1]: "));
  session.type(base_url() + "\r");
  ASSERT_TRUE(session.expect("  Paste your API key: "));
  session.type("sk-half\x03");
  ASSERT_TRUE(session.expect("Error: interrupted"));
  ASSERT_EQ(session.wait_exit(), 1);
  termios mode{};
  ASSERT_EQ(::tcgetattr(session.terminal(), &mode), 0);
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
  EXPECT_NE(mode.c_lflag & ICANON, 0u);
  EXPECT_NE(mode.c_lflag & ISIG, 0u);
  EXPECT_EQ(saved(), kUserFile);
}

TEST_F(SetupBinary, AFirstRunAtALocalServerWithoutAKeyGoesStraightToTheLoop) {
  TerminalSession session(work_dir(), environment(),
                          {"--provider", "openai", "--base-url", base_url(), "--model", "m"});
  ASSERT_TRUE(session.expect("quorvel interactive REPL"));
  chat_once_and_leave(session);
  EXPECT_THAT(session.output(), Not(HasSubstr("Quorvel setup")));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(keys_seen_.empty());
  EXPECT_THAT(chat_keys_, ElementsAre(""));
  EXPECT_THAT(chat_models_, ElementsAre("m"));
}

TEST_F(SetupBinary, AFirstRunWithoutAKeySetsUpThenRunsWithTheSavedSettings) {
  // The pinned model belongs to API credits; the set-up saves the subscription, which drops it,
  // and the run goes on without it.
  write_user_file("provider = \"openai\"\nbilling = \"api\"\nmodel = \"old-model\"\n", 0600);
  TerminalSession session(work_dir(), environment());
  ASSERT_TRUE(session.expect("Quorvel setup"));
  ASSERT_TRUE(session.expect("  Base URL [https://api.openai.com/v1]: "));
  session.type(base_url() + "\r");
  ASSERT_TRUE(session.expect("  Paste your API key: "));
  session.type(std::string(kGoodKey) + "\r");
  ASSERT_TRUE(session.expect("dropped the pinned model"));
  ASSERT_TRUE(session.expect("using gpt-4o-mini on " + base_url()));
  ASSERT_TRUE(session.expect("quorvel interactive REPL"));
  chat_once_and_leave(session);
  std::lock_guard lock(mutex_);
  EXPECT_THAT(chat_models_, ElementsAre("gpt-4o-mini"));
  EXPECT_THAT(chat_keys_, ElementsAre("Bearer " + std::string(kGoodKey)));
}

// The fake provider has no model listing: it answers that request with 404, so a key is saved
// only when the user says so. Being a server of the user's, it needs no key: Enter at the key
// question asks the listing without one and saves none, dropping one kept for another endpoint;
// a run then talks to it keyless.
TEST_F(SetupBinary, InitAtALocalServerAsksBeforeSavingAKeyItCouldNotCheckAndTakesNone) {
  test_support::FakeProvider local;
  struct Case {
    const char* name;
    bool base_url_option;
    std::string key;
    std::string saved_key_line;
  };
  const Case cases[] = {
      {"a key, the base URL given", true, "sk-local", "api_key = \"sk-local\"\n"},
      {"no key, the base URL typed", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_file());
    if (c.key.empty()) write_user_file("api_key = \"sk-for-the-cloud\"\n", 0600);
    std::vector<std::string> args = {"--provider", "openai"};
    if (c.base_url_option) args.insert(args.end(), {"--base-url", local.base_url()});
    args.emplace_back("init");
    TerminalSession session(work_dir(), environment(), args);
    if (c.base_url_option) {
      ASSERT_TRUE(session.expect("  Base URL [" + local.base_url() + "]: "));
      session.type("\r");
    } else {
      ASSERT_TRUE(session.expect("  Base URL [https://api.openai.com/v1]: "));
      session.type(local.base_url() + "\r");
    }
    ASSERT_TRUE(session.expect("  endpoint  " + local.base_url()));
    ASSERT_TRUE(session.expect("  Paste your API key: "));
    session.type(c.key + "\r");
    ASSERT_TRUE(session.expect(local.base_url() +
                               " has no model listing to check the key against: HTTP 404 Not "
                               "Found\r\n  Save anyway? [y/N] "));
    session.type("y\r");
    ASSERT_TRUE(session.expect("saved to " + config_file().string()));
    ASSERT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_THAT(session.output(), Not(HasSubstr("Create a key")));
    EXPECT_THAT(saved(), HasSubstr(c.saved_key_line + "base_url = \"" + local.base_url() + "\"\n"));
    if (c.key.empty()) {
      EXPECT_THAT(saved(), Not(HasSubstr("api_key")));
    }
  }

  local.enqueue(test_support::sse_reply(text_reply("hello after setup")));
  TerminalSession session(work_dir(), environment(), {"--model", "m"});
  chat_once_and_leave(session);
  EXPECT_THAT(session.output(), Not(HasSubstr("Quorvel setup")));
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_FALSE(local.requests()[0].header("authorization"));
}

// A run without the user's own file would go on without the user's rules: a broken one ends it
// before the set-up would start.
TEST_F(SetupBinary, AFirstRunWithABrokenFileEndsBeforeTheSetUp) {
  write_user_file("provider = \"openai\"\nmodel = [\n", 0600);
  TerminalSession session(work_dir(), environment());
  ASSERT_TRUE(session.expect(" Error: Configuration error: failed to parse config " +
                             config_file().string() + ": TOML syntax error at line 2, column "));
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_THAT(session.output(), Not(HasSubstr("Quorvel setup")));
}

TEST_F(SetupBinary, InitStopsOnABrokenFileBeforeAskingAnything) {
  const std::string broken = "provider = \"openai\"\nmodel = [\n";
  write_user_file(broken, 0600);
  const auto result =
      testing::run_program({QUORVEL_BINARY, "init"}, environment(), "1\n", work_dir());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: " + config_file().string() +
                            ": not valid TOML: TOML syntax error at line 2, column 11\n");
  EXPECT_EQ(saved(), broken);
}

TEST_F(SetupBinary, InitWithNoInputEndsWithInputClosed) {
  const auto result = testing::run_program({QUORVEL_BINARY, "init"}, environment(), "", work_dir());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: input closed\n");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

}  // namespace
}  // namespace quorvel::cli
