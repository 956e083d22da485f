/*
 * Tests the two tools that ask the user. ask_user passes one free-text question through;
 * ask_user_question validates a list of multiple-choice questions, asks them one by one and
 * returns the answers as JSON keyed by question text. A ScriptedUser stands in for the interaction
 * channel, returning scripted answers in order and recording each prompt, so tests can check the
 * prompt texts and that invalid input asks nothing.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/planning/ask_user_question_tool.h"
#include "agent_core/planning/ask_user_tool.h"
#include "conversation/user_interaction.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

using conversation::UserQuestion;
using nlohmann::json;

// The exact reply when the user gives no answer: an empty answers object plus a note telling the
// model not to ask again.
constexpr std::string_view kNote =
    R"({"answers":{},"note":"The user dismissed the questions without answering. They chose not to answer — decide based on context and do not re-ask."})";

// Answers the prompts from a script, through the interface's own way of asking several
// questions; remembers what it was asked.
class ScriptedUser final : public conversation::UserInteraction {
 public:
  // Answers are used front to back, and nullopt stands for a user who gave nothing.
  explicit ScriptedUser(std::deque<std::optional<std::string>> answers)
      : answers_(std::move(answers)) {}
  std::optional<std::string> ask(const std::string& question) override {
    asked.push_back(question);
    // Once the script runs out, every further prompt gets nullopt.
    if (answers_.empty()) return std::nullopt;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  // Every prompt in the order it was asked, including the ones answered with nullopt.
  std::vector<std::string> asked;

 private:
  std::deque<std::optional<std::string>> answers_;
};

class QuestionToolsTest : public ::testing::Test {
 protected:
  // Installs a fresh scripted user in the context, replacing any earlier one; the context shares
  // ownership, so the returned reference stays valid until the next call replaces it.
  ScriptedUser& user(std::deque<std::optional<std::string>> answers) {
    auto scripted = std::make_shared<ScriptedUser>(std::move(answers));
    context_.user_interaction = scripted;
    return *scripted;
  }
  ToolOutput ask(json arguments) {
    return AskUserTool().call(std::move(arguments), context_, "c", cancel_);
  }
  ToolOutput ask_questions(json arguments) {
    return AskUserQuestionTool().call(std::move(arguments), context_, "c", cancel_);
  }

  ToolContext context_;
  platform::CancelFlag cancel_;
};

// A question with two options: Yes with a description, and No without one.
json two_options(std::string question) {
  return {{"question", std::move(question)},
          {"options", {{{"label", "Yes"}, {"description", "go on"}}, {{"label", "No"}}}}};
}

TEST_F(QuestionToolsTest, AskUserGivesTheAnswerOrSaysWhyThereIsNone) {
  EXPECT_EQ(AskUserTool().approval_kind(json::object()), "ask_user");
  // With no channel in the context, the tool errors before asking anything.
  EXPECT_EQ(ask({{"question", "Which?"}}),
            ToolOutput::error("No user interaction channel configured; cannot ask the user."));

  ScriptedUser& scripted = user({"  keep  inner  ", "", std::nullopt});
  // Answers come back verbatim with their whitespace, and a missing question is asked as an empty
  // string.
  EXPECT_EQ(ask({{"question", "Which?"}}), ToolOutput::success("  keep  inner  "));
  EXPECT_EQ(ask(json::object()), ToolOutput::success(""));
  // A user who could be asked but gave nothing is told apart from no way to ask at all.
  EXPECT_EQ(ask({{"question", "Still there?"}}), ToolOutput::error("The user gave no answer."));
  EXPECT_EQ(scripted.asked, (std::vector<std::string>{"Which?", "", "Still there?"}));
}

TEST_F(QuestionToolsTest, MalformedQuestionsAreRefusedBeforeAnythingIsAsked) {
  // In error messages, labels and questions are quoted, with their quotes and newlines escaped.
  const std::string dup_label =
      "Duplicate option label \"A\\\"b\" in question \"Q\\n?\". Option "
      "labels must be unique within a question.";
  struct Case {
    json arguments;
    std::string error;
  };
  const std::vector<Case> cases{
      {json::object(), "Missing or invalid `questions` array."},
      {{{"questions", "x"}}, "Missing or invalid `questions` array."},
      {{{"questions", {{{"options", json::array()}}}}},
       "Each question must have a `question` string."},
      {{{"questions", {{{"question", "Q?"}}}}}, "Each question must have an `options` array."},
      {{{"questions", {{{"question", "Q?"}, {"options", {{{"label", "A"}}}}}}}},
       "Each question must have at least 2 options."},
      {{{"questions", {{{"question", "Q?"}, {"options", {{{"label", "A"}}, json::object()}}}}}},
       "Each option must have a `label`."},
      {{{"questions", {two_options("Same?"), two_options("Same?")}}},
       "Duplicate question text: \"Same?\". Question texts must be unique."},
      {{{"questions",
         {{{"question", "Q\n?"}, {"options", {{{"label", "A\"b"}}, {{"label", "A\"b"}}}}}}}},
       dup_label},
  };
  // Each case runs without a user and with one and gives the same validation error both times, and
  // the user is never prompted, so validation comes before the channel check and before any
  // question.
  for (const bool with_user : {false, true}) {
    ScriptedUser* scripted = nullptr;
    if (with_user) scripted = &user({"1"});
    for (const Case& c : cases) {
      EXPECT_EQ(ask_questions(c.arguments), ToolOutput::error(c.error)) << c.arguments.dump();
    }
    if (scripted != nullptr) {
      EXPECT_TRUE(scripted->asked.empty());
    }
  }
  // The same label in two questions, or labels that differ in case only, are fine.
  auto parsed = parse_user_questions(
      {{"questions",
        {two_options("One?"),
         {{"question", "Two?"}, {"options", {{{"label", "Yes"}}, {{"label", "yes"}}}}}}}});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), 2u);
}

TEST_F(QuestionToolsTest, AnswersComeBackAsJsonKeyedByQuestion) {
  const json arguments = {
      {"questions",
       {{{"question", "Pick?"},
         {"header", "Auth"},
         {"multi_select", "yes"},
         {"options", {{{"label", "Token"}, {"description", 5}}, {{"label", "Key"}}}}},
        two_options("Go?")}}};
  // Without a channel, even valid questions get the channel error.
  EXPECT_EQ(ask_questions(arguments),
            ToolOutput::error("No user interaction channel configured; cannot ask the user."));

  // "2, 1, other" picks Key and then Token and keeps other as free text; the second answer yields
  // Yes. Keys appear sorted in the JSON, so Go? comes before Pick?.
  ScriptedUser& scripted = user({"2, 1, other", "+0"});
  EXPECT_EQ(ask_questions(arguments),
            ToolOutput::success(R"({"answers":{"Go?":["Yes"],"Pick?":["Key","Token","other"]}})"));
  ASSERT_EQ(scripted.asked.size(), 2u);
  // The header is shown in brackets before the question, a description follows its label after a
  // dash, a non-string description is dropped, and a string multi_select still prompts "Select
  // one:".
  EXPECT_EQ(scripted.asked[0], "[Auth] Pick?\n1. Token\n2. Key\nSelect one:");
  EXPECT_EQ(scripted.asked[1], "Go?\n1. Yes \u2014 go on\n2. No\nSelect one:");

  // No answer to the first question: the rest is not asked and the model reads the note.
  ScriptedUser& silent = user({std::nullopt, "1"});
  EXPECT_EQ(ask_questions(arguments), ToolOutput::success(std::string(kNote)));
  EXPECT_EQ(silent.asked.size(), 1u);
  user({});
  // An empty questions array asks nothing, yet returns the same dismissal note.
  EXPECT_EQ(ask_questions({{"questions", json::array()}}), ToolOutput::success(std::string(kNote)));
}

}  // namespace
}  // namespace quorvel::agent_core
