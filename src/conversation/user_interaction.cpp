/*
 * Turns structured multiple-choice questions into text prompts and maps typed replies back to
 * option labels. ask_questions builds each prompt with question_prompt and sends it through the
 * front end's ask(). ask_in_turn drives the loop, runs map_answer on each reply and keys the
 * result by question text, so two questions with the same text keep only the later non-empty
 * answer. A missing reply stops the loop and drops the answers gathered so far.
 */
#include "conversation/user_interaction.h"

#include <charconv>

#include "platform/unicode_text.h"

namespace quorvel::conversation {
namespace {

// ASCII digits with at most one leading plus sign, fitting 64 bits.
std::optional<std::uint64_t> parse_choice(std::string_view piece) {
  // "+3" counts as 3, while a lone "+" leaves nothing and is rejected on the next line.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A value too big for 64 bits, such as twenty nines, gives result_out_of_range, so the piece
  // stays free text.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string question_prompt(const UserQuestion& question) {
  std::string prompt;
  if (question.header) {
    prompt += '[';
    prompt += *question.header;
    prompt += "] ";
  }
  prompt += question.question;
  prompt += '\n';
  // Options are numbered from 1, matching the n - 1 index that map_answer uses.
  for (std::size_t i = 0; i < question.options.size(); ++i) {
    const auto& option = question.options[i];
    prompt += std::to_string(i + 1);
    prompt += ". ";
    prompt += option.label;
    if (option.description) {
      prompt += " \u2014 ";
      prompt += *option.description;
    }
    prompt += '\n';
  }
  prompt += question.multi_select ? "Select one or more (comma-separated):" : "Select one:";
  return prompt;
}

std::vector<std::string> map_answer(const UserQuestion& question, std::string_view answer) {
  std::vector<std::string> mapped;
  std::size_t start = 0;
  // The <= visits the piece after the last comma even when it is empty. For "a," the loop takes
  // "a" and then an empty piece at start 2, which it drops, and ends when start reaches 3.
  while (start <= answer.size()) {
    const std::size_t comma = answer.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? answer.size() : comma;
    const std::string_view piece = platform::trim_white_space(answer.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const auto choice = parse_choice(piece);
    // With three options, "0" and "1" both give the first label, while "4" stays the text "4". n
    // is 0 only when there is no choice, and the next condition checks that too.
    const std::uint64_t n = choice ? std::max<std::uint64_t>(*choice, 1) : 0;
    if (choice && n <= question.options.size()) {
      mapped.push_back(question.options[n - 1].label);
    } else {
      // Free text, or a number beyond the options, is kept trimmed as typed.
      mapped.emplace_back(piece);
    }
  }
  return mapped;
}

std::optional<QuestionAnswers> UserInteraction::ask_questions(std::vector<UserQuestion> questions) {
  return ask_in_turn(
      questions, [this](const UserQuestion& question) { return ask(question_prompt(question)); });
}

std::optional<QuestionAnswers> ask_in_turn(
    const std::vector<UserQuestion>& questions,
    const std::function<std::optional<std::string>(const UserQuestion&)>& ask_one) {
  QuestionAnswers answers;
  for (const auto& question : questions) {
    const auto answer = ask_one(question);
    if (!answer) return std::nullopt;
    auto mapped = map_answer(question, *answer);
    // A reply made only of blanks and commas records nothing for its question.
    if (!mapped.empty()) answers[question.question] = std::move(mapped);
  }
  if (answers.empty()) return std::nullopt;
  return answers;
}

}  // namespace quorvel::conversation
