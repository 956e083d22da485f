#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::conversation {

struct QuestionOption {
  std::string label;  // shown, and returned when chosen
  std::optional<std::string> description;
};

// One structured multiple-choice question.
struct UserQuestion {
  std::string question;
  std::vector<QuestionOption> options;
  std::optional<std::string> header;  // a short label shown in front of the question
  bool multi_select = false;
};

// Question text to the answer texts typed for it, in typed order. Never empty.
using QuestionAnswers = std::map<std::string, std::vector<std::string>>;

// How tools put questions to the user; the front end implements it. Calls block the calling
// thread until the user answers.
class UserInteraction {
 public:
  virtual ~UserInteraction() = default;

  // Puts one free-text question; none when there is no answer (end of input, a failed read).
  virtual std::optional<std::string> ask(const std::string& question) = 0;

  // Puts each question in turn through ask() as a numbered prompt and maps the typed numbers
  // back to option labels. None when any ask gives no answer or no question got an answer.
  virtual std::optional<QuestionAnswers> ask_questions(std::vector<UserQuestion> questions);
};

// Asks the questions in turn through `ask_one` and maps the typed numbers back to option labels.
// None when any question gets no answer (the rest are not asked) or no question got an answer.
std::optional<QuestionAnswers> ask_in_turn(
    const std::vector<UserQuestion>& questions,
    const std::function<std::optional<std::string>(const UserQuestion&)>& ask_one);

// The text prompt of one question: "[header] question", one numbered line per option, then
// "Select one:" or "Select one or more (comma-separated):" without a line feed.
std::string question_prompt(const UserQuestion& question);

// The answer texts of one typed answer: comma-separated pieces, trimmed, empty ones dropped;
// a number from 1 (0 counts as 1) to the number of options becomes that option's label.
std::vector<std::string> map_answer(const UserQuestion& question, std::string_view answer);

}  // namespace quorvel::conversation
