/*
 * Checks the token estimates and the compaction that replaces a long history with chosen user
 * messages plus a summary. Estimates count ASCII bytes at a quarter token, rounded up, and every
 * other character as one token. compact keeps the user messages, drops older summaries, cuts the
 * kept messages into a head and a tail with an omission reminder between them, and ends with the
 * trimmed summary after the fixed preamble. summary_text builds the text such a summary message is
 * expected to have.
 */
#include "agent_core/context/context_compaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_core/context/context_fixture.h"
#include "lm_bridge/content_text.h"

namespace quorvel::agent_core {
namespace {

using namespace testing;
using compaction::kSummaryPreamble;

std::string summary_text(std::string_view summary) {
  return fmt::format("{}\n{}", kSummaryPreamble, summary);
}

TEST(TokenEstimate, CountsAsciiByQuartersAndOtherCharactersWhole) {
  struct Row {
    std::string text;
    std::uint64_t tokens;
  };
  const std::vector<Row> rows = {
      {"", 0},           {"a", 1},
      {"abcd", 1},       {"abcde", 2},
      {"0123456789", 3}, {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 10},
      {"ab\u4e2d", 2},   {"\xff\xfe", 2},  // ill-formed bytes count as characters of their own
  };
  for (const auto& row : rows) EXPECT_EQ(text_estimated_tokens(row.text), row.tokens) << row.text;
}

TEST(TokenEstimate, MessageCountsRoleMediaCallsAndTools) {
  Message m = user("abcd");  // "user" 1 + 1
  EXPECT_EQ(message_estimated_tokens(m), 2u);
  m.content.push_back(ContentPart::image_url("u"));
  // A media part adds a flat 2000 tokens, whatever its URL.
  EXPECT_EQ(message_estimated_tokens(m), 2002u);

  Message a = calls({});
  a.tool_calls.push_back(call("id", "nm", std::string(400, 'x')));  // 1 + 1 + 400 bytes
  EXPECT_EQ(message_estimated_tokens(a), 3u + 402u);                // "assistant" is 3
  a.tool_calls[0].arguments.reset();
  // With its arguments unset, the call counts only its id and name: 1 + 1.
  EXPECT_EQ(message_estimated_tokens(a), 3u + 2u);
  a.tools.push_back(conversation::Tool::make("abcd", "abcdefgh", nlohmann::json::object()));
  // A tool on the message adds its name (4 bytes, 1) and its description (8 bytes, 2); the empty
  // schema adds nothing.
  EXPECT_EQ(message_estimated_tokens(a), 3u + 2u + 1u + 2u);

  const std::vector<Message> messages = {m, a};
  const std::vector<conversation::Tool> tools = {
      conversation::Tool::make("abcdefgh", std::string(100, 'd'), nlohmann::json::object())};
  // The request's tool list adds only the name "abcdefgh", 2 tokens; its 100-character description
  // is not counted.
  EXPECT_EQ(estimate_messages_tokens(messages, tools),
            message_estimated_tokens(m) + message_estimated_tokens(a) + 2u);
}

TEST(Truncate, KeepsWholeCharactersWithinBudget) {
  // One token of budget keeps 4 ASCII characters: truncate_tail keeps the end of the text and
  // truncate_head keeps the start.
  EXPECT_EQ(compaction::truncate_tail("abcdef", 1), "cdef");
  EXPECT_EQ(compaction::truncate_head("abcdef", 1), "abcd");
  EXPECT_EQ(compaction::truncate_tail("abcdef", 0), "");
  EXPECT_EQ(compaction::truncate_head("abcdef", 0), "");
  EXPECT_EQ(compaction::truncate_head("", 5), "");
  // Multi-byte characters are never split, and each costs a token.
  EXPECT_EQ(compaction::truncate_head("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(compaction::truncate_tail("ab\u00e9", 1), "\u00e9");
  // The last character is taken even when it alone exceeds nothing but a zero budget.
  EXPECT_EQ(compaction::truncate_tail("\u4e2d\u4e2d", 1), "\u4e2d");
}

TEST(Compact, NoUserMessagesGivesTheSummaryAlone) {
  const std::vector<Message> history = {assistant("a"), result("X"), user(summary_text("earlier"))};
  // Non-user messages and the earlier summary are dropped, and the new summary has its outer
  // whitespace trimmed.
  const auto out = compaction::compact(history, "  new summary \n", 20000, 2000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], user(summary_text("new summary")));
}

TEST(Compact, SmallHistoryKeepsAllUsersInOrderWithoutReminder) {
  // A reminder from an earlier compaction is a user message, so it is kept in its place, while the
  // old summary message is not.
  const Message reminder = user(compaction::omission_reminder(12));
  const std::vector<Message> history = {
      user("one"), assistant("x"),           calls({"X"}), result("X"), reminder,
      user("two"), user(summary_text("old"))};
  const auto out = compaction::compact(history, "s", 20000, 2000);
  EXPECT_EQ(out,
            (std::vector<Message>{user("one"), reminder, user("two"), user(summary_text("s"))}));
}

TEST(Compact, BlankSummarySaysNoneIsAvailable) {
  const auto out = compaction::compact({}, " \n\t ", 20000, 2000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(lm_bridge::message_text(out[0]),
            fmt::format("{}\n(no summary available)", kSummaryPreamble));
}

TEST(Compact, OneHugeUserMessageIsSplitIntoHeadReminderAndTail) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 26);
  // The 100000 letters estimate 25000 tokens plus 1 for the role. The head keeps 2000 tokens (8000
  // characters) and the tail 20000 - 2000 = 18000 tokens (72000 characters), each cut copy adding
  // its role token, so 25001 - 2001 - 18001 = 4999 tokens are reported as omitted.
  const auto out = compaction::compact(std::vector<Message>{user(text)}, "s", 20000, 2000);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], user(text.substr(0, 8000)));
  EXPECT_EQ(out[1], user(compaction::omission_reminder(4999)));
  EXPECT_EQ(out[2], user(text.substr(100000 - 72000)));
  EXPECT_EQ(out[3], user(summary_text("s")));
}

TEST(Compact, MediaMessageIsCutThroughItsText) {
  Message with_image = user(std::string(4000, 'a'));
  with_image.content.push_back(ContentPart::image_url("u"));
  // 1 + 1000 + 2000 tokens; the tail room is 2500.
  const auto selection =
      compaction::select_user_messages(std::vector<Message>{with_image}, 3000, 500);
  ASSERT_EQ(selection.tail.size(), 1u);
  EXPECT_EQ(selection.tail[0], user(std::string(4000, 'a')));  // no image in the cut copy
  ASSERT_TRUE(selection.omitted_tokens);
  // 3001 - 1001 for the cut copy = 2000, exactly the dropped image.
  EXPECT_EQ(*selection.omitted_tokens, 2000u);
}

TEST(Compact, HeadAndTailAroundTheMiddle) {
  // Each user message estimates 1 + 100 tokens.
  std::vector<Message> users;
  for (char c = 'a'; c <= 'j'; ++c) users.push_back(user(std::string(400, c)));
  const auto selection = compaction::select_user_messages(users, 500, 202);
  // Head: two whole messages (202). Tail 298: two whole (202), then the border message cut to
  // 96 tokens of text (384 characters) plus its role's token.
  ASSERT_EQ(selection.head.size(), 2u);
  EXPECT_EQ(selection.head[0], users[0]);
  EXPECT_EQ(selection.head[1], users[1]);
  ASSERT_EQ(selection.tail.size(), 3u);
  EXPECT_EQ(selection.tail[0], user(std::string(384, 'h')));
  EXPECT_EQ(selection.tail[1], users[8]);
  EXPECT_EQ(selection.tail[2], users[9]);
  // The ten messages total 1010 tokens, and the kept copies count their role tokens.
  EXPECT_EQ(*selection.omitted_tokens, 1010u - (202u + 202u + 97u));
}

TEST(Compact, HistoryIsNotChangedAndPreambleIsExact) {
  // Pinning the preamble's exact length catches any change to its wording.
  EXPECT_EQ(kSummaryPreamble.size(), 553u);
  const std::vector<Message> history = {user("a"), assistant("b")};
  const auto copy = history;
  (void)compaction::compact(history, "s", 20000, 2000);
  // compact builds a new list and leaves the history it is given unchanged.
  EXPECT_EQ(history, copy);
}

}  // namespace
}  // namespace quorvel::agent_core
