// The built program in its interactive loop on a pseudo-terminal, typed at as a user would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/agent_loop/loop_fixture.h"
#include "agent_core/context/context_fixture.h"
#include "cli/base/mascot_glyph.h"
#include "cli/interactive/line_editor.h"
#include "cli/interactive/slash_command.h"
#include "cli/program_runner.h"
#include "cli/saved_history.h"
#include "cli/terminal_session.h"
#include "platform/files.h"
#include "support/fake_provider.h"

namespace quorvel::cli {
namespace {

using agent_core::testing::TempDir;
using agent_core::testing::tool_call_reply;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TerminalSession;
using namespace std::chrono_literals;

class InteractiveBinaryTest : public ::testing::Test {
 protected:
  InteractiveBinaryTest() { std::filesystem::create_directories(work_dir()); }

  std::filesystem::path work_dir() const { return home_.path() / "work"; }
  std::filesystem::path history_path() const {
    return home_.path() / "config" / "quorvel" / "history";
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home_.path().string()},
        {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
        {"TERM", "xterm"},
        {"QUORVEL_PROVIDER", "openai"},
        {"OPENAI_BASE_URL", server_.base_url()},
        {"OPENAI_API_KEY", "test"},
        {"OPENAI_MODEL_NAME", "test-model"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }

  std::vector<std::string> saved_history() const { return testing::saved_history(history_path()); }

  TempDir home_;
  test_support::FakeProvider server_;
};

TEST_F(InteractiveBinaryTest, TwoLinesWithApprovalsThenCtrlDAndTheHistoryOutlivesTheSession) {
  server_.enqueue(
      tool_call_reply("call_1", "write_file", R"({"path":"notes.txt","content":"hello"})"));
  server_.enqueue(agent_core::testing::text_reply("Wrote it."));
  server_.enqueue(tool_call_reply("call_2", "bash", R"({"command":"touch ran.txt"})"));
  server_.enqueue(agent_core::testing::text_reply("Left it."));

  {
    TerminalSession session(work_dir(), environment());
    ASSERT_TRUE(session.expect("quorvel interactive REPL. Type /exit to quit."));
    ASSERT_TRUE(session.expect_prompt());
    session.type("write the notes\r");
    ASSERT_TRUE(session.expect("[approve] write_file("));
    ASSERT_TRUE(session.expect("? "));
    session.type("y\r");
    ASSERT_TRUE(session.expect("quorvel: Wrote it."));
    ASSERT_TRUE(session.expect_prompt());
    session.type("run something\r");
    ASSERT_TRUE(session.expect("[approve] bash("));
    ASSERT_TRUE(session.expect("? "));
    session.type("n\r");
    ASSERT_TRUE(session.expect("quorvel: Left it."));
    ASSERT_TRUE(session.expect_prompt());
    session.type("\x04");
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_THAT(session.output(), Not(HasSubstr("Error")));
  }
  EXPECT_EQ(server_.pending_replies(), 0u);
  EXPECT_EQ(platform::read_file(work_dir() / "notes.txt", 100).value_or(""), "hello");
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "ran.txt"));
  const std::vector<std::string> typed = {"write the notes", "run something"};
  EXPECT_EQ(saved_history(), typed);
  struct stat info {};
  ASSERT_EQ(::stat(history_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The next session recalls the lines; Ctrl-C at its prompt ends it quietly and well.
  {
    TerminalSession session(work_dir(), environment());
    ASSERT_TRUE(session.expect_prompt());
    session.type("\x1b[A\x1b[A");
    ASSERT_TRUE(session.expect("write the notes"));
    session.type("\x03");
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_THAT(session.output(), Not(HasSubstr("Error")));
  }
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(saved_history(), typed);
}

TEST_F(InteractiveBinaryTest, RecordsThatCannotBeWrittenAreReportedOncePerLine) {
  server_.enqueue(agent_core::testing::text_reply("Hi."));
  std::filesystem::create_symlink("/dev/full", home_.path() / "full.jsonl");
  TerminalSession session(work_dir(), environment(),
                          {"--records", (home_.path() / "full.jsonl").string()});
  ASSERT_TRUE(session.expect_prompt());
  session.type("hi\r");
  ASSERT_TRUE(session.expect("No space left on device"));
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();
  const std::string output = session.output();
  std::size_t said = 0;
  for (auto at = output.find("No space left"); at != std::string::npos;
       at = output.find("No space left", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << output;
}

// Ctrl-C while the model is slow to answer: that run fails, no further line is read, the
// history is saved and the status is 0.
TEST_F(InteractiveBinaryTest, CtrlCDuringARunEndsTheSessionAfterIt) {
  auto slow = agent_core::testing::text_reply("Too late.");
  slow.delay_before_head = 60s;
  server_.enqueue(std::move(slow));

  TerminalSession session(work_dir(), environment());
  ASSERT_TRUE(session.expect_prompt());
  session.type("long job\r");
  for (int i = 0; i < 500 && server_.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_.requests().size(), 1u);
  session.type("\x03");
  ASSERT_TRUE(session.expect(std::string(mascot_glyph(GlyphRole::Error)) + " Error: "));
  EXPECT_EQ(session.wait_exit(), 0) << session.output();
  EXPECT_THAT(session.output(), Not(HasSubstr("Too late.")));
  EXPECT_EQ(saved_history(), std::vector<std::string>{"long job"});
}

// The terminal closed during a run: the run is cancelled, its foreground command and the
// background task are killed, everything said so far is in the records, and the program ends
// with 128 + SIGHUP.
TEST_F(InteractiveBinaryTest, ClosingTheTerminalDuringARunEndsItAndEveryCommand) {
  server_.enqueue(tool_call_reply(
      "call_bg", "bash",
      R"({"command":"echo $$ > bg.pgid; sleep 1000; true","run_in_background":true,)"
      R"("description":"sleep on"})"));
  server_.enqueue(
      tool_call_reply("call_fg", "bash", R"({"command":"echo $$ > fg.pgid; sleep 1000; true"})"));

  TerminalSession session(work_dir(), environment(), {"--yes"});
  ASSERT_TRUE(session.expect_prompt());
  session.type("start both\r");
  std::vector<pid_t> groups;
  for (const char* name : {"fg.pgid", "bg.pgid"}) {
    std::string text;
    for (int i = 0; i < 1000 && text.empty(); ++i) {
      text = platform::read_file(work_dir() / name, 100).value_or("");
      if (text.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(text.empty()) << name << "\n" << session.output();
    groups.push_back(static_cast<pid_t>(std::stol(text)));
  }
  session.hang_up();
  EXPECT_EQ(session.wait_exit(), 128 + SIGHUP);
  EXPECT_FALSE(session.signalled());

  for (const pid_t group : groups) {
    EXPECT_TRUE(testing::group_gone(group)) << "process group " << group;
  }
  const auto records =
      platform::read_file(home_.path() / "config" / "quorvel" / "records" / "default.jsonl",
                          1 << 20)
          .value_or("");
  EXPECT_THAT(records, HasSubstr("start both"));
  EXPECT_THAT(records, HasSubstr("\"tool_call_id\":\"call_bg\""));
  EXPECT_THAT(records, HasSubstr("\"tool_call_id\":\"call_fg\""));
}

// SIGTERM while the prompt waits for a line ends the session as an orderly end would (the
// history is saved) but with 128 + SIGTERM.
TEST_F(InteractiveBinaryTest, TerminateAtThePromptEndsTheSessionInOrder) {
  server_.enqueue(agent_core::testing::text_reply("Hello."));
  TerminalSession session(work_dir(), environment());
  ASSERT_TRUE(session.expect_prompt());
  session.type("say hello\r");
  ASSERT_TRUE(session.expect("Hello."));
  ASSERT_TRUE(session.expect_prompt());
  ::kill(session.pid(), SIGTERM);
  EXPECT_EQ(session.wait_exit(), 128 + SIGTERM) << session.output();
  EXPECT_FALSE(session.signalled());
  EXPECT_EQ(saved_history(), std::vector<std::string>{"say hello"});
}

// A scheduled job runs later, in runs the user is not watching: "yes to all" given to a shell
// command, or to the job's own prompt, does not let the next job in unasked, nor does "deny
// all" refuse it unasked.
TEST_F(InteractiveBinaryTest, EveryScheduledJobIsAskedAboutWhateverWasAnsweredBefore) {
  const std::string job = R"({"schedule":"0 0 1 1 *","command":"touch fired.txt"})";
  server_.enqueue(tool_call_reply("call_1", "bash", R"({"command":"touch ran.txt"})"));
  server_.enqueue(tool_call_reply("call_2", "cron_create", job));
  server_.enqueue(agent_core::testing::text_reply("Scheduled."));
  server_.enqueue(tool_call_reply("call_3", "cron_create", job));
  server_.enqueue(tool_call_reply("call_4", "cron_create", job));
  server_.enqueue(agent_core::testing::text_reply("Left it."));

  TerminalSession session(work_dir(), environment());
  ASSERT_TRUE(session.expect_prompt());
  session.type("schedule it\r");
  ASSERT_TRUE(session.expect("[approve] bash("));
  ASSERT_TRUE(session.expect("a=yes to all/s=deny all/c=cancel]? "));
  session.type("a\r");
  ASSERT_TRUE(session.expect("[approve] cron_create("));
  ASSERT_TRUE(session.expect("[y=yes/n=no/c=cancel]? "));
  session.type("a\r");
  ASSERT_TRUE(session.expect("quorvel: Scheduled."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("once more\r");
  ASSERT_TRUE(session.expect("[approve] cron_create("));
  ASSERT_TRUE(session.expect("[y=yes/n=no/c=cancel]? "));
  session.type("s\r");
  ASSERT_TRUE(session.expect("[approve] cron_create("));
  ASSERT_TRUE(session.expect("[y=yes/n=no/c=cancel]? "));
  session.type("n\r");
  ASSERT_TRUE(session.expect("quorvel: Left it."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();

  EXPECT_TRUE(std::filesystem::exists(work_dir() / "ran.txt"));
  const auto jobs = nlohmann::json::parse(
      platform::read_file(home_.path() / "config" / "quorvel" / "cron.json", 1 << 20)
          .value_or("[]"));
  EXPECT_EQ(jobs.size(), 1u) << jobs.dump();
  ASSERT_EQ(server_.requests().size(), 6u);
  EXPECT_THAT(server_.requests()[5].body, HasSubstr("User rejected approval for cron_create"));
}

// A session begun with --yes asks nobody; once "/permission default" or "/auto" is typed, the
// calls that need approval are put to the user, not refused in the user's name.
TEST_F(InteractiveBinaryTest, AModeThatAsksAfterAStartWithYesPutsCallsToTheUser) {
  server_.enqueue(tool_call_reply("call_1", "bash", R"({"command":"touch first.txt"})"));
  server_.enqueue(agent_core::testing::text_reply("Ran it."));
  server_.enqueue(tool_call_reply("call_2", "bash", R"({"command":"touch second.txt"})"));
  server_.enqueue(agent_core::testing::text_reply("Asked."));
  server_.enqueue(tool_call_reply("call_3", "bash", R"({"command":"touch third.txt"})"));
  server_.enqueue(agent_core::testing::text_reply("Asked again."));

  TerminalSession session(work_dir(), environment(), {"--yes"});
  ASSERT_TRUE(session.expect_prompt());
  session.type("first\r");
  ASSERT_TRUE(session.expect("quorvel: Ran it."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/permission default\r");
  ASSERT_TRUE(session.expect("Permission mode set to default."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("second\r");
  ASSERT_TRUE(session.expect("[approve] bash("));
  ASSERT_TRUE(session.expect("? "));
  session.type("y\r");
  ASSERT_TRUE(session.expect("quorvel: Asked."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/auto\r");
  ASSERT_TRUE(session.expect("Permission mode set to accept edits."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("third\r");
  ASSERT_TRUE(session.expect("[approve] bash("));
  ASSERT_TRUE(session.expect("? "));
  session.type("n\r");
  ASSERT_TRUE(session.expect("quorvel: Asked again."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();

  EXPECT_TRUE(std::filesystem::exists(work_dir() / "first.txt"));
  EXPECT_TRUE(std::filesystem::exists(work_dir() / "second.txt"));
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "third.txt"));
}

// --yes answers approvals, not the model's questions: at the loop the user is there to answer.
TEST_F(InteractiveBinaryTest, QuestionsReachTheUserWhateverTheApprovalMode) {
  server_.enqueue(tool_call_reply("call_1", "ask_user", R"({"question":"Which colour?"})"));
  server_.enqueue(agent_core::testing::text_reply("Blue it is."));

  TerminalSession session(work_dir(), environment(), {"--yes"});
  ASSERT_TRUE(session.expect_prompt());
  session.type("paint it\r");
  ASSERT_TRUE(session.expect("[ask_user] Which colour?"));
  ASSERT_TRUE(session.expect("answer> "));
  session.type("blue\r");
  ASSERT_TRUE(session.expect("quorvel: Blue it is."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();

  ASSERT_EQ(server_.requests().size(), 2u);
  const nlohmann::json answer = server_.requests()[1].json["messages"].back();
  EXPECT_EQ(answer["role"], "tool");
  EXPECT_EQ(answer["content"], "blue");
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// A history file the editor cannot load is left as it is, said once, and the session's lines
// are still there to recall. Before, nothing was said and the file was replaced at the end.
TEST_F(InteractiveBinaryTest, AHistoryThatCannotBeLoadedIsLeftAndToldOnce) {
  const struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"plain text", "ls -la\ncd project\nmake test\n"},
      {"too large", "_HiStOrY_V2_\n" + std::string(17 << 20, 'x') + "\n"},
  };
  std::filesystem::create_directories(history_path().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::write_file_atomic(history_path(), c.text).has_value());
    server_.enqueue(agent_core::testing::text_reply("Hello."));
    TerminalSession session(work_dir(), environment());
    ASSERT_TRUE(session.expect_prompt());
    session.type("say hello\r");
    ASSERT_TRUE(session.expect("quorvel: Hello."));
    ASSERT_TRUE(session.expect_prompt());
    session.type("\x1b[A");
    ASSERT_TRUE(session.expect("say hello"));
    session.type("\x03");
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_EQ(occurrences(session.output(), "Move it away to start a new history."), 1u)
        << session.output();
    EXPECT_EQ(platform::read_file(history_path(), 32 << 20).value_or(""), c.text);
  }
}

// Two sessions at once: the one that ends second keeps the lines of the one that ended first.
TEST_F(InteractiveBinaryTest, TwoSessionsAtOnceKeepBothTheirLines) {
  server_.enqueue(agent_core::testing::text_reply("One."));
  server_.enqueue(agent_core::testing::text_reply("Two."));
  TerminalSession first(work_dir(), environment());
  TerminalSession second(work_dir(), environment());
  ASSERT_TRUE(first.expect_prompt());
  ASSERT_TRUE(second.expect_prompt());
  first.type("from the first\r");
  ASSERT_TRUE(first.expect("quorvel: "));
  ASSERT_TRUE(first.expect_prompt());
  second.type("from the second\r");
  ASSERT_TRUE(second.expect("quorvel: "));
  ASSERT_TRUE(second.expect_prompt());
  first.type("\x04");
  EXPECT_EQ(first.wait_exit(), 0) << first.output();
  second.type("\x04");
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  EXPECT_EQ(saved_history(), (std::vector<std::string>{"from the first", "from the second"}));
}

// A terminal that reports 65,535 × 65,535, at start and again after a resize in the middle of a
// reply: every line is read and answered, and the session ends well with its history. Before,
// the editor crashed at the first prompt, or at the first after the resize.
TEST_F(InteractiveBinaryTest, AHugeTerminalAtStartOrAfterAResizeIsServed) {
  server_.enqueue(agent_core::testing::text_reply("First."));
  auto slow = agent_core::testing::text_reply("Second.");
  slow.delay_before_head = 1s;
  server_.enqueue(std::move(slow));
  server_.enqueue(agent_core::testing::text_reply("Third."));

  TerminalSession session(work_dir(), environment(), {}, winsize{65535, 65535, 0, 0});
  ASSERT_TRUE(session.expect(std::string(kLinePrompt)));
  session.type("first\r");
  ASSERT_TRUE(session.expect("quorvel: First."));
  session.resize(24, 100);
  ASSERT_TRUE(session.expect_prompt());
  session.type("second\r");
  for (int i = 0; i < 500 && server_.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  session.resize(65535, 65535);
  ASSERT_TRUE(session.expect("quorvel: Second."));
  ASSERT_TRUE(session.expect(std::string(kLinePrompt)));
  session.type("third\r");
  ASSERT_TRUE(session.expect("quorvel: Third."));
  ASSERT_TRUE(session.expect(std::string(kLinePrompt)));
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();
  EXPECT_FALSE(session.signalled());
  EXPECT_EQ(saved_history(), (std::vector<std::string>{"first", "second", "third"}));
}

// Lines of any characters are recalled by the next session as they were given, the older ones
// too. Before, a C1 control (from a paste or piped input) was saved as a lone byte at which
// recall stopped, and U+3000 cut its line short.
TEST_F(InteractiveBinaryTest, LinesOfAnyCharacterAreRecalledInTheNextSession) {
  server_.enqueue(agent_core::testing::text_reply("Fixed."));
  server_.enqueue(agent_core::testing::text_reply("Again."));
  const std::vector<std::string> given = {"fix\u3000the bug", "/title A\u0085G"};
  const auto piped = testing::run_program({QUORVEL_BINARY}, environment(),
                                          given[0] + "\n" + given[1] + "\n", work_dir());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_THAT(piped.out, HasSubstr("quorvel: Fixed."));
  EXPECT_EQ(saved_history(), given);

  TerminalSession session(work_dir(), environment());
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x1b[A\x1b[A\r");
  ASSERT_TRUE(session.expect("quorvel: Again."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests().back().json["messages"].back()["content"], given[0]);
}

// A history an older save left with a lone byte loads whole: that line is recalled with U+FFFD
// in place of the byte, and so is every line before it. Before, recall stopped at it.
TEST_F(InteractiveBinaryTest, AHistoryWithALoneByteIsRecalledWhole) {
  std::filesystem::create_directories(history_path().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(
                  history_path(), "_HiStOrY_V2_\nolder\\040line\n/title\\040A\\M^EG\nnewest\n")
                  .has_value());
  server_.enqueue(agent_core::testing::text_reply("Done."));
  TerminalSession session(work_dir(), environment());
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x1b[A\x1b[A\x1b[A\r");
  ASSERT_TRUE(session.expect("quorvel: Done."));
  ASSERT_TRUE(session.expect_prompt());
  // Now: older line, the title, newest, older line.
  session.type("\x1b[A\x1b[A\x1b[A\r");
  ASSERT_TRUE(session.expect("Session title set to 'A\uFFFDG'."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests().back().json["messages"].back()["content"], "older line");
  EXPECT_EQ(saved_history(), (std::vector<std::string>{"older line", "/title A\uFFFDG", "newest",
                                                       "older line", "/title A\uFFFDG"}));
}

// A key that does not complete a character is U+FFFD and the key after it counts, an Enter
// too; a NUL (Ctrl-Space) is dropped. Before, the key after an undecodable byte was lost (the
// first Enter did nothing), and after a NUL the Enter was put into the line, so the next line
// joined it.
TEST_F(InteractiveBinaryTest, NoKeyIsLostAfterAByteThatDoesNotDecodeOrANul) {
  TerminalSession session(work_dir(), environment());
  ASSERT_TRUE(session.expect_prompt());
  session.type("/title a\xc3\r");
  ASSERT_TRUE(session.expect("Session title set to 'a\uFFFD'."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/title d\xe2\x82");
  std::this_thread::sleep_for(100ms);
  session.type("xyz\r");
  ASSERT_TRUE(session.expect("Session title set to 'd\uFFFDxyz'."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/title b");
  session.type(std::string_view("\0", 1));
  session.type("\r");
  ASSERT_TRUE(session.expect("Session title set to 'b'."));
  ASSERT_TRUE(session.expect_prompt());
  session.type("/help\r");
  const std::string help = slash_help_text();
  ASSERT_TRUE(session.expect(help.substr(0, help.find('\n'))));
  ASSERT_TRUE(session.expect_prompt());
  session.type("\x04");
  EXPECT_EQ(session.wait_exit(), 0) << session.output();
  EXPECT_EQ(saved_history(),
            (std::vector<std::string>{"/title a\uFFFD", "/title d\uFFFDxyz", "/title b", "/help"}));
}

// A megabyte pasted at the prompt as one line reaches the model whole, for well under a second
// of the program's CPU. Before, each byte cost a poll and a read: 12 s for a megabyte.
class InteractiveBinaryHeavy : public InteractiveBinaryTest {
 protected:
  // One session that sends `line` as typed (in one stream of keys, as a paste comes) and ends;
  // the CPU time the program used.
  std::chrono::microseconds session_with(const std::string& line) {
    server_.enqueue(agent_core::testing::text_reply("Got it."));
    TerminalSession session(work_dir(), environment());
    EXPECT_TRUE(session.expect_prompt());
    std::thread typist([&session, text = line + "\r"] {
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(session.terminal(), text.data() + done,
                                  std::min<std::size_t>(text.size() - done, 4096));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    });
    EXPECT_TRUE(session.expect("quorvel: Got it.", 120s));
    typist.join();
    EXPECT_TRUE(session.expect_prompt());
    session.type("\x04");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(server_.requests().back().json["messages"].back()["content"], line);
    return session.cpu_time();
  }
};

// A megabyte pasted at the prompt as one line reaches the model whole, for well under a second
// of the program's CPU beyond what a short line costs. Before, each byte cost a poll, a read
// and a write: 12 s for a megabyte.
TEST_F(InteractiveBinaryHeavy, AMegabytePasteIsOneLineForLittleCpu) {
  std::string paste(1 << 20, 'p');
  for (std::size_t i = 80; i < paste.size(); i += 81) paste[i] = ' ';
  const auto short_line = session_with("short");
  const auto pasted = session_with(paste);
  RecordProperty("paste_cpu_ms", static_cast<int>((pasted - short_line).count() / 1000));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(pasted - short_line, 1s);
#endif
}

}  // namespace
}  // namespace quorvel::cli
