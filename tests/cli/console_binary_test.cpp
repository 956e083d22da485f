// What the built program writes to a console, seen as a user sees it: text from outside cannot
// act on the terminal, a prompt reads only what is typed after it appears, and the lines say
// each thing once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/headless_fixture.h"
#include "cli/base/mascot_glyph.h"
#include "cli/terminal_session.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::sse_reply;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Retitles the window, clears the screen, then opens a control sequence with the one-character
// CSI (U+009B).
const std::string kHostile =
    "\x1b]0;pwned\a\x1b[2J\xc2\x9b"
    "1m";
const std::string kShown = "\\x1b]0;pwned\\x07\\x1b[2J\\u009b1m";

bool holds_control(const std::string& text) {
  return text.find('\x1b') != std::string::npos || text.find('\a') != std::string::npos ||
         text.find("\xc2\x9b") != std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

class ConsoleBinary : public HeadlessBinary {
 protected:
  // A stdio MCP server that answers every request with an error of `message`.
  void configure_refusing_server(const std::string& message) {
    const std::string script =
        "require('readline').createInterface({input: process.stdin}).on('line', (line) => {"
        "  const request = JSON.parse(line);"
        "  if (request.id === undefined) return;"
        "  process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: request.id,"
        "    error: {code: -32000, message: " +
        nlohmann::json(message).dump(-1, ' ', true) + "}}) + '\\n');});";
    fs::create_directories(config_folder());
    std::ofstream(config_folder() / "config.toml")
        << "[[mcp_servers]]\nname = \"refusing\"\ncommand = \"/usr/bin/node\"\nargs = [\"-e\", "
        << nlohmann::json(script).dump() << "]\n";
  }
};

// Every console line that carries text from outside, fed a fixture full of terminal controls;
// the log is on, so the servers' lines are written too.
TEST_F(ConsoleBinary, OutsideTextReachesTheConsoleEscaped) {
  configure_refusing_server("bad " + kHostile);
  provider_.enqueue(sse_reply(test_support::sse_body({
      test_support::reasoning_chunk("think " + kHostile),
      test_support::tool_call_chunk(0, "call_sh", "bash",
                                    nlohmann::json({{"command",
                                                     "printf 'out \\033]0;pwned\\007\\033[2J"
                                                     "\\302\\2331m\\n'; printf 'err "
                                                     "\\033[2J\\n' >&2"}})
                                        .dump()),
      test_support::tool_call_chunk(1, "call_nope", "nope" + kHostile,
                                    nlohmann::json({{"x", kHostile}}).dump()),
      test_support::finish_chunk("tool_calls"),
  })));
  provider_.enqueue(sse_reply(text_reply("reply " + kHostile)));
  auto variables = env();
  variables["QUORVEL_LOG"] = "info";
  testing::RunningProgram child({QUORVEL_BINARY, "--yes", "-p", "go"}, variables, work_);
  const testing::ProgramResult first = child.finish();
  ASSERT_EQ(first.status, 0) << first.err;

  provider_.enqueue(test_support::error_reply(400, "body " + kHostile));
  const testing::ProgramResult failed = run({"-p", "again"});
  EXPECT_EQ(failed.status, 1);

  // A cloned repository's folder name reaches the console in a warning.
  const fs::path repo = work_ / ("repo " + kHostile);
  fs::create_directories(repo / ".git");
  std::ofstream(root_ / "notes.md") << "notes";
  fs::create_symlink(root_ / "notes.md", repo / "AGENTS.md");
  provider_.enqueue(sse_reply(text_reply("hi")));
  const testing::ProgramResult warned = run({"--cwd", repo.string(), "-p", "hello"});
  EXPECT_EQ(warned.status, 0) << warned.err;

  const std::string glyph(mascot_glyph(GlyphRole::Notice));
  // The arguments are JSON: their controls arrive as JSON escapes, all but the C1 one.
  const std::string json_shown = R"({"x":"\u001b]0;pwned\u0007\u001b[2J\u009b1m"})";
  const struct Line {
    const char* what;
    const std::string& stream;
    std::string shown;
  } lines[] = {
      {"reasoning", first.out, glyph + " [thinking] think " + kShown},
      {"tool-call line", first.out,
       glyph + " [tool-call] nope" + kShown + "(" + json_shown + ")\n"},
      {"refused call", first.out,
       std::string(mascot_glyph(GlyphRole::Error)) + " [tool] nope" + kShown + "(" + json_shown +
           ") [call_nope] Failed\n"},
      {"command output", first.out, "\nout " + kShown + "\n"},
      {"command errors", first.err, "err \\x1b[2J\n"},
      {"reply", first.out, "reply " + kShown},
      {"MCP server error", first.err, "[mcp:refusing] failed: "},
      {"MCP server text", first.err, "bad " + kShown},
      {"provider error body", failed.err, "body " + kShown},
      {"file name in a warning", warned.err, "repo " + kShown + "/AGENTS.md"},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.what);
    EXPECT_THAT(line.stream, HasSubstr(line.shown));
  }
  for (const std::string* stream :
       {&first.out, &first.err, &failed.out, &failed.err, &warned.out, &warned.err}) {
    EXPECT_FALSE(holds_control(*stream)) << *stream;
  }
  // The call refused for its unknown name is told once, as having failed.
  EXPECT_EQ(count_of(first.out, "[call_nope] Failed"), 1u) << first.out;
}

// Under --stream-json a call is written once, when its arguments are all there, before it runs.
TEST_F(ConsoleBinary, StreamJsonWritesEachCallOnceWithAllItsArguments) {
  const std::string arguments = R"({"command":"echo split"})";
  provider_.enqueue(sse_reply(test_support::sse_body({
      test_support::tool_call_chunk(0, "call_a", "bash", ""),
      test_support::tool_call_chunk(0, std::nullopt, std::nullopt, arguments.substr(0, 12)),
      test_support::tool_call_chunk(0, std::nullopt, std::nullopt, arguments.substr(12)),
      test_support::finish_chunk("tool_calls"),
  })));
  provider_.enqueue(sse_reply(text_reply("Done.")));
  const testing::ProgramResult result = run({"--yes", "--stream-json", "-p", "go"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<nlohmann::json> calls;
  std::vector<std::string> types;
  for (const auto& line : lines_of(result.out)) {
    const auto event = nlohmann::json::parse(line);
    types.push_back(event["type"]);
    if (event["type"] == "tool_call_delta") calls.push_back(event["tool_call"]);
  }
  ASSERT_EQ(calls.size(), 1u) << result.out;
  EXPECT_EQ(calls[0]["id"], "call_a");
  EXPECT_EQ(calls[0]["name"], "bash");
  EXPECT_EQ(calls[0]["arguments"], arguments);
  const auto call_line = std::find(types.begin(), types.end(), "tool_call_delta");
  EXPECT_LT(call_line, std::find(types.begin(), types.end(), "tool_result"));
}

// A headless reply ends without a line feed. On a terminal one is added so the shell's prompt
// starts on its own line; through a pipe the output stays exactly what the model wrote.
TEST_F(ConsoleBinary, AHeadlessRunOnATerminalEndsItsLine) {
  provider_.enqueue(sse_reply(text_reply("All done.")));
  EXPECT_EQ(run({"-p", "hi"}).out, "All done.");

  provider_.enqueue(sse_reply(text_reply("All done.")));
  testing::TerminalSession session(work_, env(), {"-p", "hi"});
  EXPECT_EQ(session.wait_exit(), 0) << session.output();
  EXPECT_TRUE(session.output().ends_with("All done.\r\n")) << session.output();
}

// Keys typed before the approval prompt appeared (a paste of several lines, an answer typed
// ahead) do not answer it; only the line typed after it does.
TEST_F(ConsoleBinary, TypeAheadDoesNotAnswerAnApprovalPrompt) {
  const struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"headless", {"-p", "run the command"}},
      {"interactive", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(work_ / "ran.txt");
    provider_.enqueue(sse_reply(tool_reply({{"call_t", "bash", {{"command", "touch ran.txt"}}}})));
    provider_.enqueue(sse_reply(text_reply("Left it.")));
    auto variables = env();
    variables["TERM"] = "xterm";
    testing::TerminalSession session(work_, variables, c.args);
    if (c.args.empty()) {
      ASSERT_TRUE(session.expect_prompt());
      // One paste: the request, then a line that would say "yes to all".
      session.type("run the command\ra\r");
    } else {
      session.type("a\r");
    }
    ASSERT_TRUE(session.expect("[approve] bash("));
    ASSERT_TRUE(session.expect("? "));
    // An empty line refuses; had the pasted "a" been read, the command would have run.
    session.type("\r");
    ASSERT_TRUE(session.expect("Left it."));
    if (c.args.empty()) {
      ASSERT_TRUE(session.expect_prompt());
      session.type("\x04");
    }
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_FALSE(fs::exists(work_ / "ran.txt"));
    EXPECT_THAT(provider_.requests().back().json["messages"].dump(),
                HasSubstr("User rejected approval for bash"));
  }
}

}  // namespace
}  // namespace quorvel::cli
