/*
 * Checks a model's structured multiple-choice questions and passes them to the user interaction,
 * then returns the chosen labels as compact JSON. parse_user_questions sends each entry of the
 * `questions` array through parse_question and stops at the first malformed one, after which
 * first_duplicate rejects repeated question texts and labels repeated within one question.
 * AskUserQuestionTool::call parses before it checks for a user channel, so bad arguments are
 * reported even when no user can be reached. No answer, or an empty answer map, becomes an empty
 * `answers` object with the dismissal note, not an error.
 */
#include "agent_core/planning/ask_user_question_tool.h"

#include <fmt/format.h>

#include <set>

#include "agent_core/planning/ask_user_tool.h"
#include "platform/debug_text.h"

namespace quorvel::agent_core {

namespace {

using conversation::QuestionOption;
using conversation::UserQuestion;
using nlohmann::json;

// Model-facing text, passed to Tool::make with the schema below. It tells the model how to read
// the dismissed result that call builds.
constexpr std::string_view kDescription =
    "Ask the user one or more structured multiple-choice questions. Only use it when the user's "
    "input genuinely changes what you do next; overusing it interrupts their flow. If you "
    "recommend an option, list it first and append '(Recommended)' to its label. The result is "
    "JSON with an `answers` object keyed by question text; each value is the chosen option "
    "label(s). If `answers` is empty and a `note` says the user dismissed the questions, they "
    "chose not to answer \u2014 do not treat this as selecting the recommended option; decide "
    "based on context and do not re-ask the same question.";

// JSON Schema advertised for the arguments. Of its bounds, the parser below checks only the
// minimum of two options per question. The maxItems limits and the one-question minimum are left
// to the model.
json question_parameters() {
  const json option = {
      {"properties",
       {{"description",
         {{"description", "Brief explanation of trade-offs or implications."}, {"type", "string"}}},
        {"label",
         {{"description",
           "Concise display text (1-5 words). If recommended, append '(Recommended)'."},
          {"type", "string"}}}}},
      {"required", {"label"}},
      {"type", "object"}};
  const json question = {
      {"properties",
       {{"header",
         {{"description", "Short category tag (max 12 chars, e.g. 'Auth', 'Style')."},
          {"type", "string"}}},
        {"multi_select",
         {{"default", false},
          {"description", "Whether the user can select multiple options."},
          {"type", "boolean"}}},
        {"options", {{"items", option}, {"maxItems", 4}, {"minItems", 2}, {"type", "array"}}},
        {"question",
         {{"description", "A specific, actionable question. End with '?'."}, {"type", "string"}}}}},
      {"required", {"question", "options"}},
      {"type", "object"}};
  return {
      {"properties",
       {{"questions", {{"items", question}, {"maxItems", 4}, {"minItems", 1}, {"type", "array"}}}}},
      {"required", {"questions"}},
      {"type", "object"}};
}

// Returns a pointer into `object`, so callers can test presence and type without a copy. It gives
// null when `object` is not a JSON object or lacks the key, so an item that is a string or an
// array falls through to the "must have" messages.
const json* question_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member of the wrong type is treated the same as a missing one. For example, a numeric `header`
// becomes nullopt without an error.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = question_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Members are checked in a fixed order, so an item missing both `question` and `options` reports
// the question text first. `multi_select` is true only for a JSON boolean true; a string "true" or
// a number gives false.
tl::expected<UserQuestion, std::string> parse_question(const json& item) {
  UserQuestion question;
  auto text = string_member(item, "question");
  if (!text) return tl::unexpected(std::string("Each question must have a `question` string."));
  question.question = std::move(*text);
  question.header = string_member(item, "header");
  const json* multi = question_member(item, "multi_select");
  question.multi_select = multi != nullptr && multi->is_boolean() && multi->get<bool>();
  const json* options = question_member(item, "options");
  if (options == nullptr || !options->is_array()) {
    return tl::unexpected(std::string("Each question must have an `options` array."));
  }
  if (options->size() < 2) {
    return tl::unexpected(std::string("Each question must have at least 2 options."));
  }
  for (const json& entry : *options) {
    auto label = string_member(entry, "label");
    if (!label) return tl::unexpected(std::string("Each option must have a `label`."));
    question.options.push_back(
        QuestionOption{std::move(*label), string_member(entry, "description")});
  }
  return question;
}

// The sets hold views into `questions`, which stays unchanged for the whole call. Texts are
// compared exactly and case-sensitively. Question texts must be unique across all questions, but
// labels only within one question, so "Yes" may appear in two questions.
std::optional<std::string> first_duplicate(const std::vector<UserQuestion>& questions) {
  std::set<std::string_view> texts;
  for (const UserQuestion& question : questions) {
    if (!texts.insert(question.question).second) {
      return fmt::format("Duplicate question text: {}. Question texts must be unique.",
                         platform::debug_quote(question.question));
    }
    std::set<std::string_view> labels;
    for (const QuestionOption& option : question.options) {
      if (!labels.insert(option.label).second) {
        return fmt::format(
            "Duplicate option label {} in question {}. Option labels must be unique within a "
            "question.",
            platform::debug_quote(option.label), platform::debug_quote(question.question));
      }
    }
  }
  return std::nullopt;
}

// An indent of -1 gives a single line. The replace handler substitutes invalid UTF-8 in
// user-supplied strings instead of letting dump throw.
std::string compact_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// An empty `questions` array passes and yields an empty vector.
tl::expected<std::vector<UserQuestion>, std::string> parse_user_questions(const json& arguments) {
  const json* items = question_member(arguments, "questions");
  if (items == nullptr || !items->is_array()) {
    return tl::unexpected(std::string("Missing or invalid `questions` array."));
  }
  std::vector<UserQuestion> questions;
  for (const json& item : *items) {
    auto question = parse_question(item);
    if (!question) return tl::unexpected(question.error());
    questions.push_back(std::move(*question));
  }
  if (auto duplicate = first_duplicate(questions)) return tl::unexpected(std::move(*duplicate));
  return questions;
}

AskUserQuestionTool::AskUserQuestionTool()
    : ToolHandler(
          conversation::Tool::make("ask_user_question", kDescription, question_parameters())) {}

// Every argument set gets the same approval kind as the free-text ask_user tool.
std::string AskUserQuestionTool::approval_kind(const json& /*arguments*/) const {
  return std::string(kApprovalAskUser);
}

ToolOutput AskUserQuestionTool::call(json arguments, const ToolContext& context,
                                     const std::string& /*call_id*/,
                                     const platform::CancelFlag& /*cancel*/) const {
  auto questions = parse_user_questions(arguments);
  if (!questions) return ToolOutput::error(std::move(questions.error()));
  if (!context.user_interaction) return ToolOutput::error(std::string(kNoUserChannel));
  const auto answers = context.user_interaction->ask_questions(std::move(*questions));
  // A missing result and an empty map are both read as a dismissal, so the model gets the same
  // note either way.
  if (!answers || answers->empty()) {
    return ToolOutput::success(
        compact_json(json{{"answers", json::object()}, {"note", std::string(kDismissedNote)}}));
  }
  json chosen = json::object();
  // Keys come from the answer map, so a question the interaction left out has no entry in
  // `answers`.
  for (const auto& [question, labels] : *answers) chosen[question] = labels;
  return ToolOutput::success(compact_json(json{{"answers", std::move(chosen)}}));
}

}  // namespace quorvel::agent_core
