/*
 * Tests the console prompts. approval_decision maps a read line to a decision, while
 * ConsoleApprovalHandler and ConsoleUserInteraction print a prompt behind the Notice glyph and
 * read an answer from an input descriptor. ask_line_on_console asks a single line. The fixture
 * feeds input through a pipe and captures output in a memory stream. One test uses a pseudo
 * terminal to show that type-ahead answers nothing. Another sets a CancelFlag in the streams to
 * end a wait.
 */
#include "cli/base/console_prompts.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/base/mascot_glyph.h"
#include "platform/cancel_flag.h"
#include "support/pseudo_terminal.h"

namespace quorvel::cli {
namespace {

using agent_core::permissions::ApprovalDecision;

// A pipe standing in for standard input, and a memory stream for standard output.
class ConsolePromptsTest : public ::testing::Test {
 protected:
  // open_memstream fills buffer_ and size_, which belong to the stream until fclose. That is why
  // TearDown closes it before freeing the buffer.
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    out_ = ::open_memstream(&buffer_, &size_);
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
    std::fclose(out_);
    std::free(buffer_);
  }
  // With close_after false the write end stays open, so a read with no data waits instead of
  // seeing end of input.
  void type(const std::string& text, bool close_after = true) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (close_after) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  // fflush updates buffer_ and size_ to the text written so far.
  std::string printed() {
    std::fflush(out_);
    return std::string(buffer_, size_);
  }
  ConsoleStreams streams() const { return {fds_[0], out_}; }

  int fds_[2] = {-1, -1};
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* out_ = nullptr;
};

// Answers are trimmed, including CRLF and U+3000, and matched without regard to case, as full
// words or single letters. Anything else, including a blank line or a typo like "yse", is Deny.
// End of input is Cancel, and a read error is Deny.
TEST(ApprovalDecisionTable, AnswersMapToDecisions) {
  const struct {
    const char* typed;
    ApprovalDecision decision;
  } cases[] = {
      {"y\n", ApprovalDecision::Approve},
      {" YeS \r\n", ApprovalDecision::Approve},
      {"y", ApprovalDecision::Approve},
      {"ALL\n", ApprovalDecision::ApproveAll},
      {"a\n", ApprovalDecision::ApproveAll},
      {"skip\n", ApprovalDecision::DenyAll},
      {"Deny\n", ApprovalDecision::DenyAll},
      {"s\n", ApprovalDecision::DenyAll},
      {"Cancel\n", ApprovalDecision::Cancel},
      {"q\n", ApprovalDecision::Cancel},
      {"quit\n", ApprovalDecision::Cancel},
      {"n\n", ApprovalDecision::Deny},
      {"no\n", ApprovalDecision::Deny},
      {"\n", ApprovalDecision::Deny},
      {"   \n", ApprovalDecision::Deny},
      {"yse\n", ApprovalDecision::Deny},
      {"\u3000y\u3000\n", ApprovalDecision::Approve},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_decision({ConsoleLine::Kind::Line, c.typed}), c.decision) << c.typed;
  }
  EXPECT_EQ(approval_decision({ConsoleLine::Kind::End, ""}), ApprovalDecision::Cancel);
  EXPECT_EQ(approval_decision({ConsoleLine::Kind::Error, ""}), ApprovalDecision::Deny);
}

// The arguments are dumped compactly with keys sorted and UTF-8 kept. Each prompt reads one line,
// so "n" answers the second prompt. The third finds the input closed and gets Cancel.
TEST_F(ConsolePromptsTest, ApprovalPromptShowsSortedCompactArguments) {
  type("y\nn\n");
  ConsoleApprovalHandler handler(streams());
  nlohmann::json arguments = nlohmann::json::object();
  arguments["path"] = "a.txt";
  arguments["content"] = "é";
  EXPECT_EQ(handler.request_approval({"write_file", "write_file", arguments}),
            ApprovalDecision::Approve);
  EXPECT_EQ(printed(), "\n" + std::string(mascot_glyph(GlyphRole::Notice)) +
                           " [approve] write_file({\"content\":\"é\",\"path\":\"a.txt\"}) "
                           "[y=yes/n=no/a=yes to all/s=deny all/c=cancel]? ");
  // The second answer was left in the input for the next prompt.
  EXPECT_EQ(handler.request_approval({"bash", "run_command", {{"command", "ls"}}}),
            ApprovalDecision::Deny);
  EXPECT_EQ(handler.request_approval({"bash", "run_command", {{"command", "ls"}}}),
            ApprovalDecision::Cancel);
}

// A line of invalid bytes (\xff) gives no answer, as does closed input. A blank line gives the
// empty string.
TEST_F(ConsolePromptsTest, QuestionsTrimAnswersAndEndOfInputIsNoAnswer) {
  type("  the answer  \n   \n\xff\n");
  ConsoleUserInteraction console(streams());
  EXPECT_EQ(console.ask("Which?\nReally?"), "the answer");
  // A question of several lines prints over several lines.
  EXPECT_EQ(printed(), "\n" + std::string(mascot_glyph(GlyphRole::Notice)) +
                           " [ask_user] Which?\nReally?\nanswer> ");
  EXPECT_EQ(console.ask("blank"), "");
  EXPECT_EQ(console.ask("bad bytes"), std::nullopt);
  EXPECT_EQ(console.ask("closed"), std::nullopt);
}

// One question skipped with a blank line leaves the answers to the others standing.
TEST_F(ConsolePromptsTest, ASkippedQuestionKeepsTheRestOfTheQuestionnaire) {
  // "1" picks red and the blank line skips Size, leaving it out of the answers. The multi-select
  // Mood question takes "2, other" as blue plus the free text "other".
  type("1\n\n2, other\n");
  ConsoleUserInteraction console(streams());
  const std::vector<conversation::QuestionOption> options{{"red", std::nullopt},
                                                          {"blue", std::nullopt}};
  auto answers = console.ask_questions({{"Colour?", options, std::nullopt, false},
                                        {"Size?", options, std::nullopt, false},
                                        {"Mood?", options, std::nullopt, true}});
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(*answers,
            (conversation::QuestionAnswers{{"Colour?", {"red"}}, {"Mood?", {"blue", "other"}}}));
}

// ESC and CR from the model are printed as \x1b and \x0d so they cannot move the cursor, while
// newlines stay as line breaks. The answer "2" returns the option label exactly as the model wrote
// it.
TEST_F(ConsolePromptsTest, QuestionsOfTheModelCannotDrawOnTheConsole) {
  type("1\n2\n");
  ConsoleUserInteraction console(streams());
  EXPECT_EQ(console.ask("Sure?\x1b[1A\r[approve] bash(rm) [y/n]"), "1");
  const std::string glyph(mascot_glyph(GlyphRole::Notice));
  EXPECT_EQ(printed(),
            "\n" + glyph + " [ask_user] Sure?\\x1b[1A\\x0d[approve] bash(rm) [y/n]\nanswer> ");

  conversation::UserQuestion question;
  question.question = "Pick\none?";
  question.header = "H\x1b";
  question.options = {{"Go\r", "fast\nnow"}, {"Stop", std::nullopt}};
  const auto answers = console.ask_questions({question});
  // The answer names the option as the model wrote it.
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->at("Pick\none?"), std::vector<std::string>{"Stop"});
  EXPECT_NE(printed().find("[H\\x1b] Pick\none?\n1. Go\\x0d \u2014 fast\nnow\n2. Stop\n"
                           "Select one:\nanswer> "),
            std::string::npos)
      << printed();
}

TEST_F(ConsolePromptsTest, ApprovalPromptShowsNoControlCharacterOfTheTool) {
  type("n\n");
  ConsoleApprovalHandler handler(streams());
  const nlohmann::json arguments = {{"url", "http://x/\u009b2J"}};
  EXPECT_EQ(handler.request_approval({"mcp__srv__get\x1b[2J", "mcp", arguments}),
            ApprovalDecision::Deny);
  EXPECT_EQ(printed(), "\n" + std::string(mascot_glyph(GlyphRole::Notice)) +
                           " [approve] mcp__srv__get\\x1b[2J({\"url\":\"http://x/\\u009b2J\"}) "
                           "[y=yes/n=no/a=yes to all/s=deny all/c=cancel]? ");
}

// On a terminal every prompt reads only what is typed after it appears: a paste whose later
// lines were meant for the model, or keys pressed while the model worked, answer nothing.
TEST_F(ConsolePromptsTest, TypeAheadOnATerminalAnswersNoPrompt) {
  test_support::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.open());
  const ConsoleStreams console{terminal.terminal(), out_};
  ConsoleApprovalHandler approvals(console);
  ConsoleUserInteraction questions(console);
  const struct Case {
    const char* what;
    std::function<std::string()> ask;
    std::string typed_ahead;
    std::string typed_after;
    std::string answer;
  } cases[] = {
      {"approval",
       [&] {
         const auto decision =
             approvals.request_approval({"bash", "run_command", {{"command", "ls"}}});
         return std::string(decision == ApprovalDecision::Deny ? "deny" : "not deny");
       },
       "a\n", "n\n", "deny"},
      {"question", [&] { return questions.ask("Which?").value_or("(none)"); },
       "please run the command\n", "mine\n", "mine"},
      {"consent",
       [&] { return ask_line_on_console("Start it? [y/N] ", console).value_or("(none)"); }, "y\n",
       "n\n", "n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The early line is typed, and poll confirms it is pending before the prompt starts.
    ASSERT_TRUE(terminal.type(c.typed_ahead));
    // The typed line is waiting on the terminal before the prompt is shown.
    pollfd ready{terminal.terminal(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    auto pending = std::async(std::launch::async, c.ask);
    // The prompt is on the console once the terminal has dropped what waited there.
    for (int i = 0; i < 500 && ::poll(&ready, 1, 0) == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(terminal.type(c.typed_after));
    // The consent answer keeps its "\n", because ask_line_on_console returns the line as read.
    EXPECT_EQ(terminal.finish(pending), c.answer);
  }
}

// An answer already waiting in the pipe is still taken. With the pipe open and empty, the second
// prompt ends only when the thread sets the flag after 50 ms. Because the flag stays set, the
// later question returns no answer.
TEST_F(ConsolePromptsTest, APromptWaitingForItsAnswerGivesUpWhenTheRunIsCancelled) {
  auto cancel = std::make_shared<platform::CancelFlag>();
  ConsoleStreams waiting = streams();
  waiting.cancel = cancel;
  ConsoleApprovalHandler approvals(waiting);
  ConsoleUserInteraction questions(waiting);
  // An answer already typed is still taken.
  type("y\n", /*close_after=*/false);
  EXPECT_EQ(approvals.request_approval({"bash", "run_command", {{"command", "ls"}}}),
            ApprovalDecision::Approve);
  // Nothing typed and the input still open: only the cancellation ends the wait.
  std::thread interrupt([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel->set();
  });
  EXPECT_EQ(approvals.request_approval({"bash", "run_command", {{"command", "ls"}}}),
            ApprovalDecision::Cancel);
  interrupt.join();
  EXPECT_EQ(questions.ask("still there?"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::cli
