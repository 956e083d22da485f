/*
 * Checks project_history, which builds the list sent to the model from a stored history, against a
 * table of input and expected lists under three option sets. It also checks the log line each
 * repair emits. The table covers merging neighbouring user messages, dropping blank or hidden
 * ones, moving tool results behind their calls, placeholder results for unanswered calls, orphans,
 * duplicates, and the extra rules of the strict set. Lists are compared with Message equality, so
 * text, part order and ids must all match exactly.
 */
#include "agent_core/context/context_projector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_core/context/context_fixture.h"
#include "platform/log.h"

namespace quorvel::agent_core {
namespace {

using namespace testing;

// kNone is the value-initialized option set. The table shows that it still answers a call that a
// later user message follows, but it neither answers a trailing call nor drops orphan results.
const ProjectionOptions kNone{};
const ProjectionOptions kDefault = ProjectionOptions::default_set();
const ProjectionOptions kStrict = ProjectionOptions::strict_set();

// The tool result the projection adds for a call that has no answer; its text is the projector's
// kMissingToolResultText.
Message placeholder(std::string id) {
  return result(std::move(id), std::string(kMissingToolResultText));
}

// Builds a message from raw parts, for cases where the text helpers would give only a single text
// part.
Message with_parts(Role role, std::vector<ContentPart> parts) {
  Message m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}

// Takes the message by value and sets the flag on that copy, so it can wrap the builders inline.
Message hidden(Message m) {
  m.hidden = true;
  return m;
}

// name becomes the suffix of the test name through the lambda at the end of the instantiation, so
// it must be unique within the suite and hold only letters, digits and underscores.
struct Case {
  const char* name;
  ProjectionOptions options;
  std::vector<Message> input;
  std::vector<Message> expected;
};

class ProjectionTable : public ::testing::TestWithParam<Case> {};

// The input is passed as a span of const messages, and the returned list is compared as a whole
// with the expected one.
TEST_P(ProjectionTable, ProjectsToExpectedList) {
  const Case& c = GetParam();
  EXPECT_EQ(project_history(std::span<const Message>(c.input), c.options), c.expected);
}

// Two distinct image parts, so the merge cases can show that non-text parts keep their order.
const auto kImage = ContentPart::image_url("https://x/a.png");
const auto kImage2 = ContentPart::image_url("https://x/b.png");

// Worked rows: "a" and "b" from two users join with "\n\n" to give "a\n\nb". An image-only user
// followed by the text "b" yields one text part "\n\nb" first, because the separator is added even
// though the first message had no text, and the image after it. Calls A, B and C answered by C,
// then A, become A, C, then a placeholder for B: results follow call order, and placeholders come
// last. Under strict, a leading assistant "t" and the calls after it merge into one assistant with
// text "t".
INSTANTIATE_TEST_SUITE_P(
    Shapes, ProjectionTable,
    ::testing::Values(
        Case{"empty_none", kNone, {}, {}}, Case{"empty_default", kDefault, {}, {}},
        Case{"empty_strict", kStrict, {}, {}},
        Case{"users_merge", kDefault, {user("a"), user("b")}, {user("a\n\nb")}},
        Case{"blank_assistant_between_users_is_dropped",
             kDefault,
             {user("a"), assistant("   "), user("b")},
             {user("a\n\nb")}},
        Case{"hidden_between_users_is_dropped",
             kDefault,
             {user("a"), hidden(assistant("x")), user("b")},
             {user("a\n\nb")}},
        Case{"image_only_users_merge_without_text",
             kDefault,
             {with_parts(Role::User, {kImage}), with_parts(Role::User, {kImage2})},
             {with_parts(Role::User, {kImage, kImage2})}},
        Case{"image_user_then_text_user",
             kDefault,
             {with_parts(Role::User, {kImage}), user("b")},
             {with_parts(Role::User, {ContentPart::text("\n\nb"), kImage})}},
        Case{"text_parts_join_without_separator",
             kDefault,
             {with_parts(Role::User, {ContentPart::text("a"), ContentPart::text("b")}), user("c")},
             {user("ab\n\nc")}},
        Case{"blank_text_part_dropped_think_kept",
             kDefault,
             {with_parts(Role::Assistant, {ContentPart::text(" \n"), ContentPart::think(" "),
                                           ContentPart::text("x")})},
             {with_parts(Role::Assistant, {ContentPart::think(" "), ContentPart::text("x")})}},
        // A blank answer is an answer: the model must not be told the call may have failed.
        Case{"blank_tool_result_says_no_output",
             kDefault,
             {user("q"), calls({"X", "Y"}), result("X", " \t"), result("Y", "")},
             {user("q"), calls({"X", "Y"}), result("X", std::string(kEmptyToolResultText)),
              result("Y", std::string(kEmptyToolResultText))}},
        Case{"results_regrouped_in_call_order_then_placeholders",
             kDefault,
             {user("q"), calls({"A", "B", "C"}), result("C"), result("A")},
             {user("q"), calls({"A", "B", "C"}), result("A"), result("C"), placeholder("B")}},
        Case{"result_behind_a_user_moves_up",
             kDefault,
             {user("q"), calls({"X"}), user("r"), result("X")},
             {user("q"), calls({"X"}), result("X"), user("r")}},
        Case{"early_result_stays_and_call_gets_placeholder",
             kDefault,
             {user("q"), result("X", "early"), calls({"X"})},
             {user("q"), result("X", "early"), calls({"X"}), placeholder("X")}},
        Case{"trailing_call_answered_only_when_synthesizing",
             kNone,
             {user("q"), calls({"X"})},
             {user("q"), calls({"X"})}},
        Case{"trailing_call_placeholder",
             kDefault,
             {user("q"), calls({"X"})},
             {user("q"), calls({"X"}), placeholder("X")}},
        Case{"call_followed_by_user_answered_without_synthesizing",
             kNone,
             {user("q"), calls({"X"}), user("r")},
             {user("q"), calls({"X"}), placeholder("X"), user("r")}},
        Case{"repeated_id_in_one_message_answered_once",
             kDefault,
             {user("q"), calls({"X", "X"})},
             {user("q"), calls({"X", "X"}), placeholder("X")}},
        Case{"second_result_of_an_id_keeps_its_place_by_default",
             kDefault,
             {user("q"), calls({"X"}), result("X", "1"), user("r"), result("X", "2")},
             {user("q"), calls({"X"}), result("X", "1"), user("r"), result("X", "2")}},
        Case{"second_result_of_an_id_dropped_when_strict",
             kStrict,
             {user("q"), calls({"X"}), result("X", "1"), result("X", "2")},
             {user("q"), calls({"X"}), result("X", "1")}},
        Case{"orphan_kept_without_the_switch",
             kNone,
             {user("q"), result("Y")},
             {user("q"), result("Y")}},
        Case{"orphan_dropped_by_default", kDefault, {user("q"), result("Y")}, {user("q")}},
        Case{"tool_message_without_id_never_touched",
             kStrict,
             {user("q"), Message::text(Role::Tool, "loose"), calls({"X"}), result("X")},
             {user("q"), Message::text(Role::Tool, "loose"), calls({"X"}), result("X")}},
        Case{"strict_repeated_call_and_result_dropped",
             kStrict,
             {user("q"), calls({"X"}), result("X", "1"), calls({"X"}), result("X", "2")},
             {user("q"), calls({"X"}), result("X", "1")}},
        Case{"strict_first_call_keeps_its_result",
             kStrict,
             {user("q"), calls({"X"}), result("X")},
             {user("q"), calls({"X"}), result("X")}},
        Case{"strict_drops_leading_non_user",
             kStrict,
             {system("s"), assistant("a"), user("q")},
             {user("q")}},
        Case{"strict_without_user_is_empty", kStrict, {system("s"), assistant("a")}, {}},
        Case{"strict_merges_assistants",
             kStrict,
             {user("q"), assistant("t"), calls({"X"}), result("X")},
             {user("q"), calls({"X"}, "t"), result("X")}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Even the strict set, which drops and merges messages, must leave the source vector equal to its
// copy.
TEST(Projection, HistoryIsNotChanged) {
  const std::vector<Message> history = {user("a"), user("b"), calls({"X"})};
  const auto copy = history;
  (void)project_history(std::span<const Message>(history), kStrict);
  EXPECT_EQ(history, copy);
}

// Unlike Case, options come after the input here.
struct EventCase {
  const char* name;
  std::vector<Message> input;
  ProjectionOptions options;
  std::vector<std::string> expected;
};

class ProjectionEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(ProjectionEvents, ReportsRepairs) {
  const auto& c = GetParam();
  // The capture collects log records while it is in scope. Only records from the projector's
  // target are kept, so logging elsewhere cannot change the comparison.
  platform::testing::LogCapture capture;
  (void)project_history(std::span<const Message>(c.input), c.options);
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) {
    if (record.target == "agent_core::context_projector") texts.push_back(record.text);
  }
  EXPECT_EQ(texts, c.expected);
}

// Each expected line gives the repair and its key fields, in emission order. trailing=true marks a
// call at the very end of the history, and false a call that a later message follows. The blank
// part " " is reported before the orphan Z. Strict counts both the system message and the
// assistant as leading non-user, giving dropped=2.
INSTANTIATE_TEST_SUITE_P(
    Events, ProjectionEvents,
    ::testing::Values(
        EventCase{"trailing_true",
                  {user("q"), calls({"B"})},
                  kDefault,
                  {"synthesizing missing tool result during projection tool_call_id=B "
                   "trailing=true"}},
        EventCase{"trailing_false",
                  {user("q"), calls({"B"}), user("r")},
                  kDefault,
                  {"synthesizing missing tool result during projection tool_call_id=B "
                   "trailing=false"}},
        // The stripped assistant has no content, so only the dropped calls and result are told.
        EventCase{"strict_duplicates",
                  {user("q"), calls({"X"}), result("X"), calls({"X"}), result("X")},
                  kStrict,
                  {"dropped duplicate assistant tool_calls during strict projection dropped=1",
                   "dropped duplicate tool result during strict projection tool_call_id=X"}},
        EventCase{
            "blank_part_and_orphan",
            {with_parts(Role::User, {ContentPart::text(" "), ContentPart::text("q")}), result("Z")},
            kDefault,
            {"dropping whitespace-only text part during projection",
             "dropped orphan tool result during projection tool_call_id=Z"}},
        EventCase{"leading_non_user",
                  {system("s"), assistant("a"), user("q")},
                  kStrict,
                  {"dropped leading non-user messages dropped=2"}}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::agent_core
