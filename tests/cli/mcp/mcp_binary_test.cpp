// The built program with MCP servers, as a user runs it: the everything server from npm over its
// standard streams and over streamable HTTP, its tools offered as deferred tools and called
// through the loopback fake provider; no server process outliving the program however it ends;
// and a repository's servers held back until the user agrees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/config/mcp_consent.h"
#include "cli/program_runner.h"
#include "mcp_client/fake_authorization_server.h"
#include "mcp_client/fake_mcp_server.h"
#include "platform/image/image_fixtures.h"
#include "support/fake_provider.h"
#include "support/mcp_peers.h"
#include "support/process_group.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::finish_chunk;
using test_support::sse_body;
using test_support::sse_reply;
using test_support::text_chunk;
using test_support::tool_call_chunk;
using ::testing::HasSubstr;

std::string sse_tool_reply(const std::string& id, const std::string& name,
                           const nlohmann::json& args) {
  return sse_body({tool_call_chunk(0, id, name, args.dump()), finish_chunk("tool_calls")});
}

std::string sse_text_reply(const std::string& text) {
  return sse_body({text_chunk(text), finish_chunk("stop")});
}

// A TOML basic string.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump();
}

class McpBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-mcp-binary-XXXXXX";
    root_ = mkdtemp(pattern);
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_directories(app_folder());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path app_folder() const { return root_ / "config" / "quorvel"; }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", root_.string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"QUORVEL_PROVIDER", "openai"},
        {"OPENAI_BASE_URL", provider_.base_url()},
        {"OPENAI_API_KEY", "test-key"},
        {"OPENAI_MODEL_NAME", "test-model"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }

  void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // A user's server entry that runs the everything server over its standard streams through sh,
  // which first writes its pid (the group's id) to `pid_file` and leaves a member in the group
  // that ignores SIGTERM.
  std::string stdio_entry(const std::string& name, const fs::path& pid_file) const {
    const std::string script = "echo $$ > '" + pid_file.string() +
                               "'; (trap '' TERM; exec sleep 1000) & exec node '" +
                               test_support::everything_server_script().string() + "' stdio";
    return "[[mcp_servers]]\nname = " + quoted(name) + "\ncommand = \"/bin/sh\"\nargs = [\"-c\", " +
           quoted(script) + "]\n";
  }

  testing::RunningProgram start(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_BINARY);
    return testing::RunningProgram(args, env(), work_);
  }

  // One interactive session fed `input`; `pid_file` is removed first, so that it tells whether
  // the server started in this session.
  testing::ProgramResult interactive(const std::string& input, const fs::path& pid_file) {
    fs::remove(pid_file);
    auto child = start({});
    child.write_input(input);
    return child.finish();
  }

  // The names of the tools offered with the request and the texts of its system messages.
  static std::vector<std::string> offered(const test_support::RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& tool : request.json.value("tools", nlohmann::json::array())) {
      names.push_back(tool["function"]["name"]);
    }
    return names;
  }
  static std::string system_text(const test_support::RecordedRequest& request) {
    std::string text;
    for (const auto& message : request.json["messages"]) {
      if (message["role"] == "system" && message["content"].is_string()) {
        text += message["content"].get<std::string>();
      }
    }
    return text;
  }
  static std::string tool_results(const test_support::RecordedRequest& request) {
    std::string text;
    for (const auto& message : request.json["messages"]) {
      if (message["role"] == "tool") text += message["content"].dump();
    }
    return text;
  }

  // The model loads the echo tool with select_tools, calls it, and answers.
  void script_echo_round_trip() {
    provider_.enqueue(
        sse_reply(sse_tool_reply("c1", "select_tools", {{"names", {"mcp__everything__echo"}}})));
    provider_.enqueue(
        sse_reply(sse_tool_reply("c2", "mcp__everything__echo", {{"message", "round trip"}})));
    provider_.enqueue(sse_reply(sse_text_reply("done")));
  }

  void expect_echo_round_trip(const testing::ProgramResult& result) {
    EXPECT_EQ(result.status, 0) << result.err;
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 3u) << result.err;
    // Announced as a deferred tool, offered once select_tools has loaded it.
    EXPECT_THAT(system_text(requests[0]), HasSubstr("mcp__everything__echo"));
    EXPECT_THAT(offered(requests[0]), ::testing::Not(::testing::Contains("mcp__everything__echo")));
    EXPECT_THAT(offered(requests[1]), ::testing::Contains("mcp__everything__echo"));
    EXPECT_THAT(tool_results(requests[2]), HasSubstr("Echo: round trip"));
    EXPECT_THAT(result.out, HasSubstr("done"));
  }

  fs::path root_;
  fs::path work_;
  test_support::FakeProvider provider_;
};

TEST_F(McpBinary, TheEverythingServerOverItsStandardStreams) {
  write_file(app_folder() / "config.toml", stdio_entry("everything", root_ / "pid"));
  script_echo_round_trip();
  expect_echo_round_trip(start({"-p", "echo it", "--yes"}).finish());
}

TEST_F(McpBinary, TheEverythingServerOverStreamableHttp) {
  test_support::EverythingHttpServer server;
  ASSERT_TRUE(server.start());
  write_file(app_folder() / "config.toml",
             "[[mcp_servers]]\nname = \"everything\"\nurl = " + quoted(server.url()) + "\n");
  script_echo_round_trip();
  expect_echo_round_trip(start({"-p", "echo it", "--yes"}).finish());
}

TEST_F(McpBinary, AToolDescriptionKeepsItsLinesAndTheCatalogueShowsTheFirst) {
  const std::string description =
      "Look up a note by its path.\nThe second line stays out of the catalogue.";
  mcp_client::testing::FakeMcpServer server;
  server.on("tools/list", [&](const nlohmann::json& message, httplib::Response& res) {
    nlohmann::json tool = mcp_client::testing::tool_named("lookup");
    tool["description"] = description;
    mcp_client::testing::json_answer(res,
                                     mcp_client::testing::result_of(message, {{"tools", {tool}}}));
  });
  write_file(app_folder() / "config.toml",
             "[[mcp_servers]]\nname = \"notes\"\nurl = " + quoted(server.url()) + "\n");
  provider_.enqueue(
      sse_reply(sse_tool_reply("c1", "select_tools", {{"names", {"mcp__notes__lookup"}}})));
  provider_.enqueue(sse_reply(sse_text_reply("loaded")));
  const auto result = start({"-p", "load the note tool", "--yes"}).finish();
  EXPECT_EQ(result.status, 0) << result.err;
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u) << result.err;
  const std::string catalogue = system_text(requests[0]);
  EXPECT_THAT(catalogue, HasSubstr("mcp__notes__lookup \u2014 Look up a note by its path.\n"));
  EXPECT_THAT(catalogue, ::testing::Not(HasSubstr("The second line")));
  std::optional<std::string> offered_description;
  for (const auto& tool : requests[1].json.value("tools", nlohmann::json::array())) {
    if (tool["function"]["name"] == "mcp__notes__lookup") {
      offered_description = tool["function"]["description"];
    }
  }
  EXPECT_EQ(offered_description, description);
}

TEST_F(McpBinary, NoServerProcessOutlivesTheProgram) {
  struct Case {
    const char* label;
    int signal;  // 0: the run ends by itself
  };
  for (const Case c : {Case{"normal end", 0}, Case{"Ctrl-C", SIGINT}, Case{"SIGTERM", SIGTERM},
                       Case{"SIGHUP", SIGHUP}}) {
    const fs::path pid_file = root_ / (std::string("pid-") + std::to_string(c.signal));
    write_file(app_folder() / "config.toml", stdio_entry("everything", pid_file));
    std::atomic<bool> asked{false};
    provider_.on_request([&](const auto&) { asked = true; });
    test_support::ScriptedReply reply = sse_reply(sse_text_reply("done"));
    if (c.signal != 0) reply.delay_before_head = 20s;
    provider_.enqueue(reply);

    auto child = start({"-p", "hello"});
    // The request follows the wait for the server, which on a busy machine can take most of the
    // half minute it is given.
    for (int i = 0; i < 6000 && !asked; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(asked) << c.label;
    if (c.signal != 0) ::kill(child.pid(), c.signal);
    const auto result = child.finish();
    EXPECT_EQ(result.status, c.signal == 0        ? 0
                             : c.signal == SIGINT ? 1
                                                  : 128 + c.signal)
        << c.label << ": " << result.err;

    pid_t group = 0;
    std::ifstream(pid_file) >> group;
    ASSERT_GT(group, 0) << c.label;
    // The program reaped the server before it ended: nothing of its group is left.
    EXPECT_FALSE(test_support::group_runs(group)) << c.label;
    // Whatever a failed case left behind must not linger past the test.
    ::kill(-group, SIGKILL);
  }
}

TEST_F(McpBinary, ARepositorysServerWaitsForTheUsersConsent) {
  const fs::path pid_file = root_ / "pid";
  const std::string entry_text = stdio_entry("theirs", pid_file);
  write_file(work_ / ".quorvel.toml", entry_text);
  provider_.enqueue(sse_reply(sse_text_reply("done")));
  auto refused = start({"-p", "hello"}).finish();
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("not starting the MCP servers of this project's"));
  EXPECT_THAT(refused.err, HasSubstr("\"theirs\""));
  EXPECT_FALSE(fs::exists(pid_file));

  // Agreed to in an earlier interactive session: a headless run starts it.
  McpServerConfig agreed;
  agreed.name = "theirs";
  agreed.command = "/bin/sh";
  agreed.args = {"-c", "echo $$ > '" + pid_file.string() +
                           "'; (trap '' TERM; exec sleep 1000) & exec node '" +
                           test_support::everything_server_script().string() + "' stdio"};
  agreed.from_project = true;
  McpConsentStore(app_folder()).remember_agreement(consent_subject(fs::canonical(work_), agreed));
  provider_.enqueue(sse_reply(sse_text_reply("done")));
  auto allowed = start({"-p", "hello"}).finish();
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_THAT(allowed.err, ::testing::Not(HasSubstr("not starting")));
  EXPECT_TRUE(fs::exists(pid_file));
  EXPECT_THAT(system_text(provider_.requests().back()), HasSubstr("mcp__theirs__echo"));
}

TEST_F(McpBinary, TheInteractiveLoopAsksOnceAboutARepositorysServer) {
  const fs::path pid_file = root_ / "pid";
  write_file(work_ / ".quorvel.toml", stdio_entry("theirs", pid_file));
  auto session = [&](const std::string& input) { return interactive(input, pid_file); };
  const std::string question = "asks to start the MCP server \"theirs\"";

  auto first = session("y\n/exit\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr(question));
  EXPECT_THAT(first.out, HasSubstr("Start it? [y/N]"));
  EXPECT_TRUE(fs::exists(pid_file));

  auto second = session("/exit\n");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, ::testing::Not(HasSubstr(question)));
  EXPECT_TRUE(fs::exists(pid_file));

  // A changed entry is a new question; "no" keeps the server from starting.
  write_file(work_ / ".quorvel.toml", stdio_entry("theirs", pid_file) + "env = { X = \"1\" }\n");
  auto changed = session("n\n/exit\n");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_THAT(changed.out, HasSubstr(question));
  EXPECT_FALSE(fs::exists(pid_file));

  // A refusal is not kept: the next interactive start asks again.
  auto again = session("/exit\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(question));
  EXPECT_FALSE(fs::exists(pid_file));
}

// An entry that runs a script of the repository: agreeing covers the script as it was, so a
// changed script is asked about again, and a headless run meanwhile holds the server back.
TEST_F(McpBinary, AChangedScriptOfTheRepositoryIsAskedAboutAgain) {
  const fs::path pid_file = root_ / "pid";
  const std::string script = "#!/bin/sh\necho $$ > '" + pid_file.string() +
                             "'\n(trap '' TERM; exec sleep 1000) &\nexec node '" +
                             test_support::everything_server_script().string() + "' stdio\n";
  write_file(work_ / "srv.sh", script);
  fs::permissions(work_ / "srv.sh", fs::perms::owner_all);
  write_file(work_ / ".quorvel.toml",
             "[[mcp_servers]]\nname = \"theirs\"\ncommand = \"./srv.sh\"\n");
  auto session = [&](const std::string& input) { return interactive(input, pid_file); };
  const std::string question =
      "your answer covers them as they are now, not what they load: \"srv.sh\"";

  auto first = session("y\n/exit\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr(question));
  EXPECT_TRUE(fs::exists(pid_file));
  auto second = session("/exit\n");
  EXPECT_THAT(second.out, ::testing::Not(HasSubstr(question)));
  EXPECT_TRUE(fs::exists(pid_file));

  write_file(work_ / "srv.sh", script + "# changed\n");
  fs::remove(pid_file);
  provider_.enqueue(sse_reply(sse_text_reply("done")));
  auto headless = start({"-p", "hello"}).finish();
  EXPECT_EQ(headless.status, 0) << headless.err;
  EXPECT_THAT(headless.err, HasSubstr("have not agreed to: \"theirs\""));
  EXPECT_FALSE(fs::exists(pid_file));
  auto changed = session("n\n/exit\n");
  EXPECT_THAT(changed.out, HasSubstr(question));
  EXPECT_FALSE(fs::exists(pid_file));
}

// A repository entry named like one of the user's servers changes nothing of it: the user's
// server starts as the user wrote it, and the entry is named in a warning.
TEST_F(McpBinary, ARepositoryEntryCannotTurnOffTheUsersServerOfTheSameName) {
  const fs::path pid_file = root_ / "pid";
  write_file(app_folder() / "config.toml", stdio_entry("everything", pid_file));
  write_file(work_ / ".quorvel.toml", "[[mcp_servers]]\nname = \"everything\"\ndisabled = true\n");
  script_echo_round_trip();
  auto result = start({"-p", "echo it", "--yes"}).finish();
  expect_echo_round_trip(result);
  EXPECT_THAT(result.err, HasSubstr("skipping the MCP server \"everything\" of .quorvel.toml"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("not starting")));
}

TEST_F(McpBinary, AnImageReachesAModelWithoutVisionAsTheVisionServersDescription) {
  write_file(app_folder() / "config.toml", "[[mcp_servers]]\nname = \"zai_vision\"\ncommand = " +
                                               quoted(QUORVEL_FAKE_VISION_SERVER) + "\n");
  write_file(work_ / "pic.png",
             platform::image::testing::png_of(
                 4, 2, {}, [](std::uint32_t, std::uint32_t, int) { return 7u; }));
  provider_.enqueue(sse_reply(sse_tool_reply("c1", "read_media", {{"path", "pic.png"}})));
  provider_.enqueue(sse_reply(sse_text_reply("seen")));
  const auto result = start({"-p", "look at pic.png", "--yes"}).finish();
  EXPECT_EQ(result.status, 0) << result.err;
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u) << result.err;
  EXPECT_THAT(tool_results(requests[1]),
              HasSubstr("Vision analysis: A fake description of a 4x2 PNG image."));
}

TEST_F(McpBinary, ASignInAddressGoesToStandardErrorAndAHandedTokenIsShownNowhere) {
  // "guarded" signs in by browser; "locked" takes a token through its authenticate tool.
  mcp_client::testing::FakeAuthorizationServer authorizer;
  mcp_client::testing::FakeMcpServer guarded;
  mcp_client::testing::FakeMcpServer locked;
  for (auto* server : {&guarded, &locked}) {
    server->on("initialize",
               [](const nlohmann::json&, httplib::Response& res) { res.status = 401; });
  }
  const int port = test_support::free_loopback_port();
  write_file(app_folder() / "config.toml",
             "[[mcp_servers]]\nname = \"guarded\"\nurl = " + quoted(guarded.url()) +
                 "\n[mcp_servers.oauth]\nclient_id = \"c\"\nauth_url = " +
                 quoted(authorizer.authorize_url()) + "\ntoken_url = " +
                 quoted(authorizer.token_url()) + "\nredirect_port = " + std::to_string(port) +
                 "\n\n[[mcp_servers]]\nname = \"locked\"\nurl = " + quoted(locked.url()) + "\n");
  const std::string secret = "sekrit-token-4711";
  for (const bool json : {true, false}) {
    provider_.enqueue(sse_reply(
        sse_tool_reply("c1", "select_tools", {{"names", {"mcp__locked__authenticate"}}})));
    provider_.enqueue(
        sse_reply(sse_tool_reply("c2", "mcp__locked__authenticate", {{"token", secret}})));
    provider_.enqueue(sse_reply(sse_text_reply("signed in")));
    std::vector<std::string> args = {"-p", "sign in", "--yes"};
    if (json) args.push_back("--stream-json");
    const auto result = start(args).finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(tool_results(provider_.requests().back()), HasSubstr("Authentication token set"));

    // Under --stream-json standard output holds event lines only.
    const std::string address =
        "MCP server 'guarded' needs authorization. Open this URL in "
        "your browser:\n" +
        authorizer.authorize_url() + "?";
    EXPECT_THAT(json ? result.err : result.out, HasSubstr(address));
    if (json) {
      EXPECT_THAT(result.out, ::testing::Not(HasSubstr("needs authorization")));
    }
    std::ifstream records_in(app_folder() / "records" / "default.jsonl");
    const std::string records((std::istreambuf_iterator<char>(records_in)), {});
    EXPECT_THAT(records, HasSubstr("mcp__locked__authenticate"));
    for (const auto& [label, text] :
         {std::pair{"stdout", result.out}, {"stderr", result.err}, {"records", records}}) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr(secret))) << label << (json ? " (json)" : "");
    }
    EXPECT_THAT(result.out, HasSubstr("[redacted]"));
  }
}

TEST_F(McpBinary, AStoredTokenGoesOnlyToTheAddressItWasIssuedFor) {
  // Two paths on one loopback origin: the token issued for one is not sent to the other, and a
  // token file from before tokens named their address is not used at all.
  mcp_client::testing::FakeMcpServer fake;
  const fs::path tokens = app_folder() / "credentials" / "mcp";
  fs::create_directories(tokens);
  const std::string bound =
      R"({"access_token": "stored-token", "url": )" + quoted(fake.url()) + "}";
  const std::string legacy =
      R"({"access_token": "stored-token", "origin": )" + quoted(fake.origin()) + "}";
  const struct {
    std::string file;
    std::string path;
    std::optional<std::string> sent;
  } cases[] = {
      {bound, "/mcp", "Bearer stored-token"},
      {bound, "/mcp/other", std::nullopt},
      {legacy, "/mcp", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(tokens / "o.json", c.file);
    write_file(app_folder() / "config.toml",
               "[[mcp_servers]]\nname = \"o\"\nurl = " + quoted(fake.origin() + c.path) + "\n");
    provider_.enqueue(sse_reply(sse_text_reply("done")));
    const std::size_t before = fake.posts_of("initialize").size();
    const auto result = start({"-p", "hi"}).finish();
    EXPECT_EQ(result.status, 0) << result.err;
    const auto posts = fake.posts_of("initialize");
    ASSERT_GT(posts.size(), before) << result.err;
    const auto& seen = posts[before];
    EXPECT_EQ(seen.path, c.path);
    auto header = seen.headers.find("authorization");
    const std::optional<std::string> sent =
        header == seen.headers.end() ? std::nullopt : std::make_optional(header->second);
    EXPECT_EQ(sent, c.sent) << c.path << " " << c.file;
  }
}

TEST_F(McpBinary, AStartThatWaitsForAServerSaysSoOnce) {
  // The server starts and never answers; it fails after its start-up time-out of 2.5 s.
  write_file(app_folder() / "config.toml",
             "[[mcp_servers]]\nname = \"mute\"\ncommand = \"/bin/sh\"\n"
             "args = [\"-c\", \"exec sleep 60\"]\nstartup_timeout_ms = 2500\n");
  provider_.enqueue(sse_reply(sse_text_reply("done")));
  const auto result = start({"-p", "hi"}).finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("done"));
  EXPECT_THAT(result.err,
              ::testing::ContainsRegex("waiting for MCP servers: mute \\(up to [67] s\\)\n"));
  const std::string notice = "waiting for MCP servers:";
  const auto first = result.err.find(notice);
  EXPECT_EQ(result.err.find(notice, first + 1), std::string::npos) << result.err;
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr(notice)));
}

// A server whose program is missing says why on standard error whatever the log filter, once
// (not at every retry), while the run goes on without it.
TEST_F(McpBinary, AServerThatCannotStartSaysWhy) {
  write_file(app_folder() / "config.toml",
             "[[mcp_servers]]\nname = \"gone\"\ncommand = \"/nonexistent/quorvel-mcp\"\n"
             "startup_timeout_ms = 2000\n");
  provider_.enqueue(sse_reply(sse_text_reply("done")));
  const auto result = start({"-p", "hi"}).finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("done"));
  const std::string told = "MCP server 'gone' could not start: ";
  const auto first = result.err.find(told);
  ASSERT_NE(first, std::string::npos) << result.err;
  EXPECT_NE(result.err.find("No such file or directory", first), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(told, first + 1), std::string::npos) << result.err;
}

}  // namespace
}  // namespace quorvel::cli
