/*
 * Checks how questions are put to a user. question_prompt lays out the text, map_answer turns a
 * typed reply into option labels or free text, and ask_questions asks each question in turn
 * through the virtual ask and collects the answers keyed by question text. ScriptedUser stands in
 * for the person: it replays a queue of answers and records every prompt, and an empty optional
 * stands for end of input.
 */
#include "conversation/user_interaction.h"

#include <gtest/gtest.h>

#include <deque>

namespace quorvel::conversation {
namespace {

// Answers from a script, in order; records every prompt it was given.
class ScriptedUser : public UserInteraction {
 public:
  explicit ScriptedUser(std::deque<std::optional<std::string>> answers)
      : answers_(std::move(answers)) {}

  // The prompt is recorded before the script is checked, so even a question answered by end of
  // input counts as asked.
  std::optional<std::string> ask(const std::string& question) override {
    prompts.push_back(question);
    if (answers_.empty()) return std::nullopt;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  std::vector<std::string> prompts;

 private:
  std::deque<std::optional<std::string>> answers_;
};

UserQuestion scope_question() {
  return UserQuestion{
      "Which files?", {{"all", std::nullopt}, {"tests", "only tests"}}, "Scope", false};
}

// The header goes in brackets before the question, a description follows its label after an em
// dash, and the multi flag changes only the closing instruction.
TEST(UserQuestions, PromptLayout) {
  EXPECT_EQ(question_prompt(scope_question()),
            "[Scope] Which files?\n1. all\n2. tests \u2014 only tests\nSelect one:");
  UserQuestion multi{"Pick", {{"a", std::nullopt}}, std::nullopt, true};
  EXPECT_EQ(question_prompt(multi), "Pick\n1. a\nSelect one or more (comma-separated):");
}

// "0" and "+1" both give the first option. Out-of-range, negative, doubly signed or overflowing
// numbers stay as literal text. The reply is split on commas even for this single-choice question,
// parts are trimmed of Unicode spaces too, empty parts are dropped and repeats are kept.
TEST(UserQuestions, AnswerMapping) {
  struct Case {
    const char* answer;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"2", {"tests"}},
      {"0", {"all"}},
      {"+1", {"all"}},
      {"3", {"3"}},
      {"-1", {"-1"}},
      {"++1", {"++1"}},
      {"99999999999999999999", {"99999999999999999999"}},
      {" 1, other ,,", {"all", "other"}},
      {"1,1", {"all", "all"}},
      {"\u00a02\u3000", {"tests"}},
      {"", {}},
      {" , ,", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_answer(scope_question(), c.answer), c.expected) << '"' << c.answer << '"';
  }
}

// With no options, the second question's reply is split into free-text parts.
TEST(UserQuestions, AsksInTurnAndCollectsAnswers) {
  UserQuestion second{"Why?", {}, std::nullopt, true};
  ScriptedUser user({"2", "because, 1"});
  auto answers = user.ask_questions({scope_question(), second});
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(*answers, (QuestionAnswers{{"Which files?", {"tests"}}, {"Why?", {"because", "1"}}}));
  EXPECT_EQ(user.prompts.size(), 2u);
}

// No questions gives no result, and so do all-blank replies.
TEST(UserQuestions, NoAnswerCases) {
  ScriptedUser nothing_asked({});
  EXPECT_FALSE(nothing_asked.ask_questions({}).has_value());
  EXPECT_TRUE(nothing_asked.prompts.empty());

  // End of input on the second question drops the first answer and asks nothing more.
  ScriptedUser ends({"1", std::nullopt, "1"});
  EXPECT_FALSE(ends.ask_questions({scope_question(), scope_question(), scope_question()}));
  EXPECT_EQ(ends.prompts.size(), 2u);

  ScriptedUser blank({"", " ,, "});
  EXPECT_FALSE(blank.ask_questions({scope_question(), scope_question()}).has_value());

  // A later question with the same text replaces the earlier entry.
  ScriptedUser repeated({"1", "2"});
  auto answers = repeated.ask_questions({scope_question(), scope_question()});
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(*answers, (QuestionAnswers{{"Which files?", {"tests"}}}));
}

}  // namespace
}  // namespace quorvel::conversation
