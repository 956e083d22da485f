// The interactive commands of the built program, on a pseudo-terminal and with piped input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/base/mascot_glyph.h"
#include "cli/headless_fixture.h"
#include "cli/interactive/slash_command.h"
#include "cli/terminal_session.h"
#include "platform/files.h"
#include "support/mcp_peers.h"

namespace quorvel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string glyph_text(GlyphRole role) {
  return std::string(mascot_glyph(role));
}

// What a terminal shows of a text: each line feed as a carriage return and a line feed.
std::string on_terminal(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

class SlashBinary : public HeadlessBinary {
 protected:
  std::vector<nlohmann::json> index() const {
    std::ifstream in(config_folder() / "records" / "index.json");
    return nlohmann::json::parse(in);
  }
};

TEST_F(SlashBinary, HelpAndUnknownCommandsOnATerminal) {
  auto env_vars = env();
  env_vars["TERM"] = "xterm";
  testing::TerminalSession session(work_, env_vars);
  ASSERT_TRUE(session.expect_prompt());
  session.type("/help\r");
  ASSERT_TRUE(
      session.expect(on_terminal(glyph_text(GlyphRole::Success) + " " + slash_help_text() + "\n")));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/Help me\r");
  ASSERT_TRUE(session.expect(glyph_text(GlyphRole::Error) +
                             " Unknown command: /Help. Type /help for a list.\r\n"));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/tools\r");
  ASSERT_TRUE(session.expect(glyph_text(GlyphRole::Success) + " Tools: read_file, write_file"));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/exit\r");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();
  EXPECT_TRUE(provider_.requests().empty());
}

// The undone turn leaves the history the next request is built from; what was written of it
// stays in the records, once, and nothing of it is written again.
TEST_F(SlashBinary, UndoOnATerminal) {
  provider_.enqueue(test_support::sse_reply(text_reply("one")));
  provider_.enqueue(test_support::sse_reply(text_reply("two")));
  auto env_vars = env();
  env_vars["TERM"] = "xterm";
  testing::TerminalSession session(work_, env_vars);
  ASSERT_TRUE(session.expect_prompt());
  session.type("first\r");
  ASSERT_TRUE(session.expect("quorvel: one"));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/undo\r");
  ASSERT_TRUE(session.expect("Undid last turn (removed 2 messages)."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/undo\r");
  ASSERT_TRUE(session.expect("Nothing to undo."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("second\r");
  ASSERT_TRUE(session.expect("quorvel: two"));
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();

  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& messages = requests[1].json["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["content"], "second");
  const auto lines = records();
  const std::vector<std::string> said = {"first", "one", "second", "two"};
  ASSERT_EQ(lines.size(), said.size());
  for (std::size_t i = 0; i < said.size(); ++i) {
    EXPECT_THAT(lines[i]["event"]["data"].dump(), HasSubstr(said[i]));
  }
}

// A title set between runs reaches the index at once and is kept by the runs after it.
TEST_F(SlashBinary, TitleGoesToTheIndex) {
  provider_.enqueue(test_support::sse_reply(text_reply("one")));
  provider_.enqueue(test_support::sse_reply(text_reply("two")));
  const auto result =
      run({"--session", "s1"}, "hello\n/title  My   work\n/sessions\n/sessions s9\nagain\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out,
              HasSubstr(glyph_text(GlyphRole::Success) + " Session title set to 'My work'.\n"));
  EXPECT_THAT(result.out, HasSubstr("Saved sessions:\n  s1 — 'My work' (openai test-model), "
                                    "last active "));
  EXPECT_THAT(result.out, HasSubstr("Session 's9' not found in index. Start it with --resume "
                                    "--session s9.\n"));
  EXPECT_EQ(result.err, "");
  const auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["id"], "s1");
  EXPECT_EQ(entries[0]["display_title"], "My work");
  EXPECT_EQ(provider_.requests().size(), 2u);
}

// A session whose runs all failed still has a conversation to resume: it is listed at once, and
// by every later process.
TEST_F(SlashBinary, ASessionWhoseRunsFailedIsListed) {
  provider_.enqueue(test_support::error_reply(401, R"({"error":{"message":"bad key"}})"));
  const auto failed = run({"--session", "s1"}, "hello\n/sessions s1\n");
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_THAT(failed.out, HasSubstr("Session 's1' ("));
  EXPECT_THAT(failed.out, Not(HasSubstr("not found in index")));

  const auto later = run({}, "/sessions\n");
  EXPECT_THAT(later.out, HasSubstr("Saved sessions:\n  s1 — 's1' (openai test-model), "));
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0]["records_path"], records_file("s1").string());
}

// A switch sends the next request to the other provider's endpoint with its own key and model;
// a provider that cannot be built is refused and the old one stays. Back at the configured
// provider, its key from the configuration counts again.
TEST_F(SlashBinary, ProviderSwitch) {
  test_support::FakeProvider openai;
  std::filesystem::create_directories(config_folder());
  std::ofstream(config_folder() / "config.toml") << "provider = \"kimi\"\napi_key = \"kimi-key\"\n";
  auto env_vars = env(openai);
  env_vars.erase("QUORVEL_PROVIDER");
  env_vars["KIMI_BASE_URL"] = provider_.base_url();
  provider_.enqueue(test_support::sse_reply(text_reply("from kimi")));
  provider_.enqueue(test_support::sse_reply(text_reply("still kimi")));
  openai.enqueue(test_support::sse_reply(text_reply("from openai")));
  provider_.enqueue(test_support::sse_reply(text_reply("kimi again")));

  testing::RunningProgram child({QUORVEL_BINARY}, env_vars, work_);
  child.write_input("one\n/provider nope\ntwo\n/provider openai\nthree\n/provider kimi\nfour\n");
  const auto result = child.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            glyph_text(GlyphRole::Error) + " failed to build provider: Unknown provider: nope\n");
  EXPECT_THAT(result.out,
              HasSubstr(glyph_text(GlyphRole::Success) +
                        " Switched to provider=openai model=test-model (context window 128000 "
                        "tokens).\n"));

  const auto kimi_requests = provider_.requests();
  ASSERT_EQ(kimi_requests.size(), 3u);
  for (const auto& request : kimi_requests) {
    EXPECT_EQ(request.json["model"], "kimi-for-coding");
    EXPECT_EQ(request.header("authorization"), "Bearer kimi-key");
  }
  const auto openai_requests = openai.requests();
  ASSERT_EQ(openai_requests.size(), 1u);
  EXPECT_EQ(openai_requests[0].json["model"], "test-model");
  EXPECT_EQ(openai_requests[0].header("authorization"), "Bearer test-key");
  // The conversation goes on: the new model sees the old turns.
  EXPECT_THAT(openai_requests[0].body, HasSubstr("still kimi"));
  const auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["provider"], "kimi");
  EXPECT_EQ(entries[0]["model"], "kimi-for-coding");
}

// The listings show what the session holds, texts from outside with their control characters
// written out: its background tasks, its MCP servers with their states and their tools.
TEST_F(SlashBinary, ListingsOfToolsTasksAndServers) {
  std::filesystem::create_directories(config_folder());
  std::ofstream(config_folder() / "config.toml")
      << "[[mcp_servers]]\nname = \"everything\"\ncommand = \"node\"\nargs = ["
      << nlohmann::json(test_support::everything_server_script().string()).dump()
      << ", \"stdio\"]\n\n[[mcp_servers]]\nname = \"off\"\ncommand = \"off-server\"\n"
         "disabled = true\n";
  provider_.enqueue(test_support::sse_reply(tool_reply(
      {{"c1",
        "bash",
        {{"command", "true\necho two"}, {"run_in_background", true}, {"description", "x"}}}})));
  provider_.enqueue(test_support::sse_reply(text_reply("started")));
  const auto result = run({"--yes"}, "/tasks\nstart it\n/tasks\n/mcp\n/tools\n");
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string ok = glyph_text(GlyphRole::Success);
  EXPECT_THAT(result.out, HasSubstr(ok + " No background tasks.\n"));
  EXPECT_THAT(result.out, HasSubstr(ok + " Background tasks:\n  "));
  EXPECT_THAT(result.out, HasSubstr("] true\\x0aecho two (cwd: "));
  EXPECT_THAT(result.out,
              HasSubstr(ok + " MCP servers:\n  everything: Connected\n  off: Disabled\n"));
  EXPECT_THAT(result.out, HasSubstr(ok + " Tools: read_file, write_file, edit_file"));
  EXPECT_THAT(result.out, HasSubstr(", bash, "));
  EXPECT_THAT(result.out, HasSubstr(", mcp__everything__echo"));
}

}  // namespace
}  // namespace quorvel::cli
