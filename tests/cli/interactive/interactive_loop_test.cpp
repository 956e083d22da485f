/*
 * Runs `interactive::run` in the test's own process. A pipe supplies the typed lines, scratch
 * files capture standard output and error, and a fake provider serves the model's replies. The
 * fixture gives the agent's approval handler the same pipe read end that the loop reads, so
 * approval answers sit between the lines in one input stream. Each test writes its whole input and
 * closes the writer before the loop starts, so the loop meets end of input after the last line.
 * The tests then check the printed text, the saved history and the session index.
 */
#include "cli/interactive/interactive_loop.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/agent_loop/loop_fixture.h"
#include "agent_core/context/context_fixture.h"
#include "cli/base/console_prompts.h"
#include "cli/base/mascot_glyph.h"
#include "cli/base/program_folders.h"
#include "cli/interactive/line_editor.h"
#include "cli/interactive/slash_command.h"
#include "cli/saved_history.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"

namespace quorvel::cli {
namespace {

using agent_core::testing::adapter_for;
using agent_core::testing::EnvGuard;
using agent_core::testing::TempDir;
using agent_core::testing::tool_call_reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies the glyph into a `std::string` so that expected output can be built with `+`.
std::string glyph(GlyphRole role) {
  return std::string(mascot_glyph(role));
}

// The exact text the loop writes to out first, before it reads any line.
std::string banner() {
  std::string text = glyph(GlyphRole::Notice);
  text += " quorvel interactive REPL. Type /exit to quit.\n";
  return text;
}

// Flushes first so the loop's buffered writes are in the file, then rewinds and reads in 4096-byte
// chunks until `fread` returns 0. This leaves the position at the end, so later writes still
// append.
std::string contents(std::FILE* file) {
  std::fflush(file);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

// A private application folder, the fake model, the main agent asking its approvals on the
// same input the loop reads, and scratch files for standard output and error.
class InteractiveLoopTest : public ::testing::Test {
 protected:
  // Points `XDG_CONFIG_HOME` and `HOME` into the temporary folder so history and records land
  // there, and clears the model variables so the outer environment cannot change the model.
  InteractiveLoopTest() {
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("HOME", home_.path().string());
    env_.clear_model_variables();
    std::filesystem::create_directories(work_dir());
    EXPECT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  // An end that is already closed holds -1 and is skipped, so no descriptor is closed twice.
  ~InteractiveLoopTest() override {
    for (int fd : input_) {
      if (fd >= 0) ::close(fd);
    }
    std::fclose(out_);
    std::fclose(err_);
  }

  std::filesystem::path work_dir() const { return home_.path() / "work"; }
  // Dereferences the application folder without a check; it relies on the environment set in the
  // constructor.
  std::filesystem::path history_path() const { return *application_folder() / "history"; }
  std::filesystem::path index_path() const {
    return *application_folder() / "records" / "index.json";
  }

  // The approval handler reads `input_[0]`, the same end `run_loop` hands the loop, and writes its
  // prompts to `out_`, so prompts and replies interleave in one captured stream.
  CommandContext make_context(bool stream_json = false) {
    auto approvals = std::make_shared<ConsoleApprovalHandler>(ConsoleStreams{input_[0], out_});
    agent_core::Agent agent =
        agent_core::Agent(work_dir(), "You help.", 128000).with_approval_handler(approvals);
    CommandContext context;
    context.agent = std::make_shared<SharedAgent>(std::move(agent));
    context.model = model_;
    context.options.stream_json = stream_json;
    context.options.cwd = work_dir();
    context.sessions =
        std::make_shared<SessionStore>(SessionStore::load(index_path().parent_path()));
    context.provider_name = "openai";
    return context;
  }

  // Asserts that one write took all of the text, then closes the writer so the loop sees end of
  // input right after it. A second call needs a fresh pipe first.
  void type(const std::string& text) {
    ASSERT_EQ(::write(input_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(input_[1]);
    input_[1] = -1;
  }

  // An empty `history` runs the loop with no history file.
  tl::expected<void, MainError> run_loop(CommandContext& context,
                                         std::optional<std::filesystem::path> history = {}) {
    return interactive::run(context, cancel_, std::move(history),
                            interactive::LoopIo{input_[0], out_, err_});
  }

  std::vector<std::string> saved_history() const { return testing::saved_history(history_path()); }

  std::vector<SessionEntry> index_entries() const {
    return SessionStore::load(index_path().parent_path()).entries();
  }

  std::string out() { return contents(out_); }
  std::string err() { return contents(err_); }

  TempDir home_;
  EnvGuard env_;
  test_support::FakeProvider server_;
  // Declared after `server_`, so `server_` already exists when `adapter_for` binds to it.
  std::shared_ptr<agent_core::LlmAdapter> model_ = adapter_for(server_);
  // Shared with the loop; a test can set it from the provider's request hook to cancel a run.
  agent_core::CancelHandle cancel_ = std::make_shared<platform::CancelFlag>();
  // -1 marks an end that is closed or not yet opened.
  int input_[2] = {-1, -1};
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

// Each line is one run; the approval prompts of a run take their answers from the same input
// between the loop's lines.
TEST_F(InteractiveLoopTest, RunsEachLineWithApprovalsReadBetweenLines) {
  // The replies are used in order, two per run: a tool call, then the text that ends the run.
  server_.enqueue(
      tool_call_reply("call_1", "write_file", R"({"path":"notes.txt","content":"hello"})"));
  server_.enqueue(agent_core::testing::text_reply("Wrote it."));
  server_.enqueue(tool_call_reply("call_2", "bash", R"({"command":"touch ran.txt"})"));
  server_.enqueue(agent_core::testing::text_reply("Left it."));
  // Four lines in turn: a run, its approval `y`, a run with padding spaces, its denial `n`.
  type("write the notes\ny\n  run something  \nn\n");
  auto context = make_context();

  ASSERT_TRUE(run_loop(context, history_path()).has_value());

  EXPECT_EQ(server_.pending_replies(), 0u);
  EXPECT_EQ(platform::read_file(work_dir() / "notes.txt", 100).value_or(""), "hello");
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "ran.txt"));
  const std::string printed = out();
  EXPECT_TRUE(printed.starts_with(banner())) << printed;
  EXPECT_THAT(printed, HasSubstr("quorvel: Wrote it."));
  EXPECT_THAT(printed, HasSubstr("quorvel: Left it."));
  EXPECT_THAT(printed, HasSubstr("[approve] bash("));
  EXPECT_EQ(err(), "");
  // The trimmed line went to the model; the history holds the lines as typed.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // `requests[2]` is the first request of the second run, and it carries the line without its
  // spaces.
  EXPECT_THAT(requests[2].body, HasSubstr("\"run something\""));
  // The history keeps each line exactly as typed, spaces included.
  EXPECT_EQ(saved_history(), (std::vector<std::string>{"write the notes", "  run something  "}));
  const auto entries = index_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "default");
  EXPECT_EQ(entries[0].provider, "openai");
  EXPECT_EQ(entries[0].model, "test-model");
}

// Blank lines, the exit commands and other slash lines never reach the model.
TEST_F(InteractiveLoopTest, ExitAndSlashLines) {
  const auto unknown = [](const std::string& word) {
    return glyph(GlyphRole::Error) + " Unknown command: /" + word + ". Type /help for a list.\n";
  };
  const std::string help = glyph(GlyphRole::Success) + " " + slash_help_text() + "\n";
  const std::string goodbye = glyph(GlyphRole::Notice) + " Goodbye!\n";
  const std::string exit_reply = glyph(GlyphRole::Success) + " Goodbye!\n";
  struct Case {
    std::string input;
    std::string out_after_banner;
    std::string err;
  };
  // In the last case, `/EXIT` is unknown because the match is case-sensitive, `/help me` prints
  // the help, the blank line does nothing, and at end of input the loop ends without a goodbye.
  const Case cases[] = {
      {"  /exit  \nnot read\n", goodbye, ""},
      {"\t/quit\n", goodbye, ""},
      // Unicode white space (U+3000, U+0085) is trimmed as well.
      {"\xe3\x80\x80/exit\xc2\x85\n", goodbye, ""},
      // The exit command with further words is a command too, which ends the loop as well.
      {"/exit now\nnot read\n", exit_reply, ""},
      {"/EXIT\n/help me\n   \n/exitnow\n", help, unknown("EXIT") + unknown("exitnow")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh history file per case, so no case sees another's lines.
    TempDir scratch;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto context = make_context();
    const auto ended = interactive::run(context, cancel_, scratch.path() / "history",
                                        interactive::LoopIo{fds[0], out, err});
    ::close(fds[0]);
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(contents(out), banner() + c.out_after_banner);
    EXPECT_EQ(contents(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
  // Checked once after every case, so no case sent a request to the model.
  EXPECT_TRUE(server_.requests().empty());
}

// A reply streams without a final line feed; what the loop writes after it starts a line.
TEST_F(InteractiveLoopTest, CommandRepliesAfterARunStartALineOfTheirOwn) {
  server_.enqueue(agent_core::testing::text_reply("one"));
  type("first\n/plan\n/exit\n");
  auto context = make_context();
  ASSERT_TRUE(run_loop(context).has_value());
  // The reply `one` has no line feed of its own; the loop adds one before the plan reply.
  EXPECT_EQ(out(), banner() + "\nquorvel: one\n" + glyph(GlyphRole::Success) +
                       " Plan mode enabled.\n" + glyph(GlyphRole::Notice) + " Goodbye!\n");
  EXPECT_EQ(err(), "");
}

TEST_F(InteractiveLoopTest, BlankLinesGoToTheHistoryButStartNothing) {
  type("   \n\n/quit\nafter\n");
  auto context = make_context();
  ASSERT_TRUE(run_loop(context, history_path()).has_value());
  // Blank lines are saved but start no run. `after` is never read because `/quit` ended the loop
  // first, and with no run there is no index.
  EXPECT_EQ(saved_history(), (std::vector<std::string>{"   ", "", "/quit"}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(index_path()));
}

// A failed run prints its error and leaves the index alone; the next line still runs.
TEST_F(InteractiveLoopTest, FailedRunPrintsTheErrorAndTheLoopGoesOn) {
  // A fresh config folder per mode, so each iteration's index holds only its own entries.
  for (const bool stream_json : {false, true}) {
    SCOPED_TRACE(stream_json);
    TempDir scratch;
    env_.set("XDG_CONFIG_HOME", scratch.path().string());
    server_.enqueue(test_support::error_reply(400, R"({"error":{"message":"bad request"}})"));
    server_.enqueue(agent_core::testing::text_reply("Fine now."));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string input = "first\nsecond\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto context = make_context(stream_json);
    ASSERT_TRUE(
        interactive::run(context, cancel_, std::nullopt, interactive::LoopIo{fds[0], out, err})
            .has_value());
    ::close(fds[0]);
    const std::string printed = contents(out);
    const std::string errors = contents(err);
    std::fclose(out);
    std::fclose(err);

    // Only the failed first run writes an error, as a single line.
    ASSERT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    if (stream_json) {
      EXPECT_TRUE(errors.starts_with(R"({"type":"error","message":"LLM error: )")) << errors;
      EXPECT_TRUE(printed.starts_with(banner())) << printed;
      EXPECT_THAT(printed, HasSubstr(R"({"type":"assistant_delta")"));
      EXPECT_THAT(printed, HasSubstr(R"({"type":"usage","usage":{)"));
      EXPECT_THAT(printed, Not(HasSubstr("quorvel:")));
    } else {
      EXPECT_TRUE(errors.starts_with(glyph(GlyphRole::Error) + " Error: LLM error: ")) << errors;
      // No goodbye and no final line feed, because end of input ends the loop right after the
      // reply.
      EXPECT_EQ(printed, banner() + "\nquorvel: Fine now.");
    }
    const auto entries = SessionStore::load(scratch.path() / "quorvel" / "records").entries();
    // Only the successful second run added an entry to the index.
    EXPECT_EQ(entries.size(), 1u);
  }
}

// Ctrl-C during a run: that run fails, no further line is read, the history is kept.
TEST_F(InteractiveLoopTest, InterruptDuringARunEndsTheLoopAfterIt) {
  // The flag is set as the first request arrives, so that run is cancelled before its tool call is
  // acted on.
  server_.on_request([cancel = cancel_](const test_support::RecordedRequest&) { cancel->set(); });
  server_.enqueue(tool_call_reply("call_1", "bash", R"({"command":"true"})"));
  // `never read` shows that no line after the cancelled run is taken.
  type("long job\nnever read\n");
  auto context = make_context();
  ASSERT_TRUE(run_loop(context, history_path()).has_value());
  const std::string errors = err();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_TRUE(errors.starts_with(glyph(GlyphRole::Error) + " Error: ")) << errors;
  EXPECT_EQ(saved_history(), std::vector<std::string>{"long job"});
  // A cancelled run adds nothing to the index.
  EXPECT_FALSE(std::filesystem::exists(index_path()));
}

TEST_F(InteractiveLoopTest, EndOfInputAtTheFirstPromptPrintsOnlyTheBanner) {
  type("");
  auto context = make_context();
  ASSERT_TRUE(run_loop(context).has_value());
  EXPECT_EQ(out(), banner());
  EXPECT_EQ(err(), "");
  // With no history path and no lines, no history file is written.
  EXPECT_FALSE(std::filesystem::exists(history_path()));
}

// The history of earlier sessions is loaded first and kept after the new lines.
TEST_F(InteractiveLoopTest, HistoryOfEarlierSessionsIsKept) {
  {
    type("/older\n/exit\n");
    auto context = make_context();
    ASSERT_TRUE(run_loop(context, history_path()).has_value());
  }
  // The first session consumed its pipe and closed its writer, so `type` needs a new pipe.
  ASSERT_EQ(::pipe2(input_, O_CLOEXEC), 0);
  type("/quit\n");
  auto context = make_context();
  ASSERT_TRUE(run_loop(context, history_path()).has_value());
  // The earlier session's lines come first, then the new line.
  EXPECT_EQ(saved_history(), (std::vector<std::string>{"/older", "/exit", "/quit"}));
}

TEST_F(InteractiveLoopTest, ReadErrorIsReportedAndEndsTheLoopNormally) {
  // Reading a folder fails with EISDIR.
  const int folder = ::open(work_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto context = make_context();
  const auto ended =
      interactive::run(context, cancel_, history_path(), interactive::LoopIo{folder, out_, err_});
  ::close(folder);
  ASSERT_TRUE(ended.has_value());
  // The read error ends the loop without failing it, and the history is still saved.
  EXPECT_EQ(err(), glyph(GlyphRole::Error) + " Readline error: Is a directory\n");
  EXPECT_TRUE(std::filesystem::exists(history_path()));
}

TEST_F(InteractiveLoopTest, AnUnusableInputIsAnError) {
  auto context = make_context();
  const auto ended =
      interactive::run(context, cancel_, history_path(), interactive::LoopIo{-1, out_, err_});
  // Input descriptor -1 cannot be used, so the loop returns an error instead of ending normally.
  ASSERT_FALSE(ended.has_value());
  EXPECT_THAT(ended.error().message, HasSubstr("cannot use the input"));
  // The banner is printed before the input is tried, and the failure leaves no history file.
  EXPECT_EQ(out(), banner());
  EXPECT_FALSE(std::filesystem::exists(history_path()));
}

}  // namespace
}  // namespace quorvel::cli
