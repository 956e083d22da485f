/*
 * Tests ConversationContext, which holds the history, the system prompt and a token budget derived
 * from the context window, and builds what is sent through the projector. The tests cover the
 * byte-based token estimate, evict_oldest and the rules that keep certain messages through
 * eviction, cutting oversized tool results only in what is sent, compaction around a summary, the
 * text helpers, transcript rendering, and leaving an unreadable message out of the records file.
 * The estimate is total bytes divided by four, so the expected numbers below are worked from
 * string lengths.
 */
#include "agent_core/context/conversation_context.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent_core/context/context_compaction.h"
#include "agent_core/context/context_fixture.h"
#include "conversation/records_file.h"
#include "conversation/records_line.h"
#include "lm_bridge/content_text.h"

namespace quorvel::agent_core {
namespace {

using namespace testing;

// Reduces a history to its roles, for checks that care only about which kinds of message survive.
std::vector<Role> roles(const std::vector<Message>& messages) {
  std::vector<Role> out;
  for (const auto& m : messages) out.push_back(m.role);
  return out;
}

TEST(ContextLimits, DerivedFromTheWindow) {
  struct Row {
    std::uint64_t window, max_tokens, trim_target;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // For ordinary windows max_tokens is nine tenths rounded down (32768 gives 29491) and
  // trim_target is half (16384). A zero window gives zeros. The last row pins both values at one
  // tenth of the largest window.
  for (const Row& row : {Row{32768, 29491, 16384}, Row{0, 0, 0}, Row{128000, 115200, 64000},
                         Row{max, 1844674407370955161u, 1844674407370955161u}}) {
    // With an empty system prompt, only the window varies between rows.
    ConversationContext context("", row.window);
    EXPECT_EQ(context.context_window(), row.window);
    EXPECT_EQ(context.max_tokens(), row.max_tokens) << row.window;
    EXPECT_EQ(context.trim_target(), row.trim_target) << row.window;
    // The blob threshold is the same for every window.
    EXPECT_EQ(context.blob_threshold(), 2000u);
    EXPECT_EQ(context.persisted_count(), 0u);
  }
}

TEST(ContextEstimate, CountsTextsReasoningAndCallsByTheByte) {
  ConversationContext context("1234567", 1000);
  // The system prompt counts: 7 bytes divided by 4 gives 1.
  EXPECT_EQ(context.estimated_tokens(), 1u);
  context.push(user("abc"));
  // The bytes are summed before dividing: (7 + 3) / 4 = 2, whereas dividing each message
  // separately would give 1 + 0.
  EXPECT_EQ(context.estimated_tokens(), 2u);
  Message m = calls({});
  m.content.push_back(ContentPart::think("12345678"));
  m.content.push_back(ContentPart::image_url("https://example.com/a-long-url.png"));
  m.tool_calls.push_back(call("id", "name", std::string("{\"a\":1}")));  // 2 + 4 + 7
  m.tools.push_back(conversation::Tool::make("ignored", "ignored", nlohmann::json::object()));
  context.push(std::move(m));
  // Reasoning (8 bytes) and the call's id, name and arguments (2 + 4 + 7) count. The image URL and
  // the attached tool definition do not, so 31 / 4 = 7.
  EXPECT_EQ(context.estimated_tokens(), (7 + 3 + 8 + 13) / 4);
}

TEST(ContextEviction, NeverBelowThreeMessages) {
  ConversationContext context("", 1000);
  context.push(user(std::string(10000, 'u')));
  context.push(assistant(std::string(10000, 'a')));
  // Even at target 0 and far over any budget, a two-message history loses nothing, and the
  // returned list is empty.
  EXPECT_TRUE(context.evict_oldest(0, false).empty());
  EXPECT_EQ(context.history().size(), 2u);
}

TEST(ContextEviction, AssistantGoesWithItsResults) {
  ConversationContext context("", 1000);
  context.push(user("q"));
  context.push(calls({"A", "B"}));
  context.push(result("A"));
  context.push(result("B"));
  context.push(assistant("done"));
  // Target 0 removes everything that may go. The assistant leaves together with both of its
  // results, and only the last message stays.
  const auto removed = context.evict_oldest(0, false);
  EXPECT_EQ(removed,
            (std::vector<Message>{user("q"), calls({"A", "B"}), result("A"), result("B")}));
  EXPECT_EQ(context.history(), std::vector<Message>{assistant("done")});
  // Only "done" is left: 4 bytes give 1 token.
  EXPECT_EQ(context.estimated_tokens(), 1u);
}

TEST(ContextEviction, ToolResultsFirstRemovesOnlyToolMessages) {
  ConversationContext context("", 1000);
  for (const char* id : {"A", "B"}) {
    context.push(user("q"));
    context.push(calls({id}));
    context.push(result(id, std::string(400, 'r')));
  }
  // With tool results first, both results go across both exchanges, and the users and assistant
  // calls stay even at target 0.
  const auto removed = context.evict_oldest(0, true);
  EXPECT_EQ(removed, (std::vector<Message>{result("A", std::string(400, 'r')),
                                           result("B", std::string(400, 'r'))}));
  EXPECT_EQ(roles(context.history()),
            (std::vector<Role>{Role::User, Role::Assistant, Role::User, Role::Assistant}));
  // The calls stay; the projection answers them with placeholders.
  const auto projected = context.project_default();
  // Index 3 is the first placeholder: the projection puts the system message at 0, then user,
  // assistant, placeholder.
  EXPECT_EQ(lm_bridge::message_text(projected[3]), kMissingToolResultText);
}

TEST(ContextEviction, SystemMessagesStay) {
  ConversationContext context("", 1000);
  context.push(system(std::string(4000, 's')));
  context.push(user("q"));
  context.push(assistant("a"));
  context.push(user("r"));
  (void)context.evict_oldest(0, false);
  // The 4000-byte system message is the largest, yet it stays; the user and assistant behind it
  // go, and the last user stays.
  EXPECT_EQ(roles(context.history()), (std::vector<Role>{Role::System, Role::User}));
}

TEST(ContextEviction, LargeUserTextIsProtectedUntilPassedOver) {
  {
    ConversationContext context("", 1000);
    context.push(system("s"));
    context.push(user(std::string(100, 'u')));
    context.push(user(std::string(80001, 'v')));
    // A user message over 80000 bytes protects the history here: nothing is removed, not even the
    // small user before it.
    EXPECT_TRUE(context.evict_oldest(0, false).empty());
    EXPECT_EQ(context.history().size(), 3u);
  }
  {
    ConversationContext context("", 1000);
    context.push(user(std::string(80001, 'u')));
    context.push(assistant("1"));
    context.push(assistant("2"));
    context.push(assistant("3"));
    const auto removed = context.evict_oldest(0, false);
    // The first pass skips the large user and removes "1", and a later pass removes the user. "2"
    // and "3" remain.
    EXPECT_EQ(removed, (std::vector<Message>{assistant("1"), user(std::string(80001, 'u'))}));
    EXPECT_EQ(context.history(), (std::vector<Message>{assistant("2"), assistant("3")}));
  }
  {
    // Exactly 80000 bytes of user text does not protect.
    ConversationContext context("", 1000);
    context.push(user(std::string(80000, 'u')));
    context.push(assistant("1"));
    context.push(assistant("2"));
    const auto removed = context.evict_oldest(0, false);
    EXPECT_EQ(removed, std::vector<Message>{user(std::string(80000, 'u'))});
  }
}

TEST(ContextEviction, ProtectionWearsOffAsPassesCountUsersAgain) {
  // Each pass passes over the 3000-byte user messages again until 8000 bytes were counted.
  ConversationContext context("", 1000);
  context.push(user(std::string(3000, 'a')));
  context.push(user(std::string(3000, 'b')));
  context.push(user(std::string(80000, 'c')));
  for (int i = 0; i < 4; ++i) context.push(assistant(std::string(1, static_cast<char>('0' + i))));
  // With 86000 user bytes counted in the first pass, all users are passed over and only "0" goes.
  // By the second pass the earlier count is enough, so "a" goes at once.
  const auto removed = context.evict_oldest(0, false);
  // Pass 1 counts a, b, c (86000) and removes "0"; pass 2 removes a at once.
  ASSERT_GE(removed.size(), 2u);
  EXPECT_EQ(removed[0], assistant("0"));
  EXPECT_EQ(removed[1], user(std::string(3000, 'a')));
}

TEST(ContextEviction, StopsAtTheTarget) {
  ConversationContext context("", 1000);
  for (int i = 0; i < 10; ++i) context.push(user(std::string(400, 'x')));  // 100 tokens each
  // Ten messages of 100 tokens make 1000. Removing three leaves 700, still above 650, so a fourth
  // goes and 600 remains.
  const auto removed = context.evict_oldest(650, false);
  EXPECT_EQ(removed.size(), 4u);
  EXPECT_EQ(context.estimated_tokens(), 600u);
}

TEST(ContextEviction, EnforceLimitOnlyAboveTheBudget) {
  ConversationContext context("", 1000);  // budget 900, target 500
  for (int i = 0; i < 9; ++i) context.push(user(std::string(400, 'x')));
  // Nine 400-byte users give exactly 900, which equals the budget and is not above it, so
  // enforce_limit leaves everything.
  EXPECT_EQ(context.estimated_tokens(), 900u);
  context.enforce_limit();
  EXPECT_EQ(context.history().size(), 9u);
  // Four more bytes make (3600 + 4) / 4 = 901, over the budget, so the next enforce trims down to
  // the target of 500.
  context.push(user("abcd"));
  context.enforce_limit();
  EXPECT_LE(context.estimated_tokens(), 500u);
  // Trimming again at or below the target removes nothing more.
  context.trim_to_target();
  EXPECT_LE(context.estimated_tokens(), 500u);
}

TEST(ContextEviction, TheRunsPromptStays) {
  ConversationContext context("", 1000);
  // push_prompt marks the run's prompt. Only the latest such prompt is protected, which is why
  // "old task" can go below.
  context.push_prompt("old task");
  context.push(assistant("a"));
  context.push_prompt("task");
  for (const char* text : {"b", "c", "d"}) context.push(assistant(text));
  // A later run's prompt takes the protection over: the old one goes like any message.
  EXPECT_EQ(context.evict_oldest(0, false), (std::vector<Message>{user("old task"), assistant("a"),
                                                                  assistant("b"), assistant("c")}));
  // The last message also stays, as in the other eviction tests.
  EXPECT_EQ(context.history(), (std::vector<Message>{user("task"), assistant("d")}));
}

TEST(ContextEviction, CallsTheModelHasNotAnsweredStay) {
  ConversationContext context("", 1000);
  context.push(user("earlier"));
  context.push(assistant("reply"));
  context.push_prompt("task");
  context.push(calls({"A"}));
  context.push(result("A", std::string(2000, 'r')));
  // The call and its result come after the latest prompt and have no assistant message after them,
  // so they stay even though the result is the largest message.
  EXPECT_EQ(context.evict_oldest(0, false),
            (std::vector<Message>{user("earlier"), assistant("reply")}));
  // Once answered, they go like any others.
  context.push(assistant("seen"));
  // Once an assistant follows, the exchange is evictable, and only the prompt and the last message
  // remain.
  EXPECT_EQ(context.evict_oldest(0, false),
            (std::vector<Message>{calls({"A"}), result("A", std::string(2000, 'r'))}));
  EXPECT_EQ(context.history(), (std::vector<Message>{user("task"), assistant("seen")}));
}

// A result far beyond the window: before, eviction took the prompt, the call and the result,
// and the request carried the system prompt alone.
TEST(ContextEviction, OneHugeResultKeepsThePromptAndIsSentCut) {
  // A 60000-byte result is 15000 tokens, far over the 900-token budget. Only the earlier user and
  // the 3000-byte assistant may go.
  ConversationContext context("", 1000);  // budget 900 tokens, trimmed to 500
  context.push(user("earlier"));
  context.push(assistant(std::string(3000, 'e')));
  context.push_prompt("task");
  context.push(calls({"A"}));
  const std::string huge(60000, 'r');
  context.push(result("A", huge));
  context.enforce_limit();
  EXPECT_EQ(context.history(),
            (std::vector<Message>{user("task"), calls({"A"}), result("A", huge)}));

  const auto sent = context.project_default();
  // The projection sends the system prompt, the task, the call and the result.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], user("task"));
  // The result is sent cut to its first 1000 bytes, with a note giving the sent and total sizes.
  // The history keeps it whole.
  EXPECT_EQ(lm_bridge::message_text(sent[3]),
            std::string(1000, 'r') +
                "\n[Tool result cut to fit the context window: 1000 of 60000 bytes sent]");
  // The estimate is checked against the trim target even though the history holds the whole
  // result.
  EXPECT_LE(context.estimated_tokens(), context.trim_target());
}

TEST(ContextProject, OnlyAToolResultThatAloneDoesNotFitTheWindowIsCut) {
  // 3600 bytes fit the budget of 900 tokens; of a larger result the first 1000 are sent.
  ConversationContext context("", 1000);
  // 3600 bytes are 900 tokens, exactly the budget, so this result is sent whole.
  const std::string fits(3600, 'f');
  // "é" takes bytes 999 and 1000: the cut falls before it.
  const std::string straddling = std::string(999, 's') + "\u00e9" + std::string(5000, 's');
  // This result has text, then an image, then more text: 3000 + 3000 text bytes in all.
  Message parts = result("C", std::string(3000, 'p'));
  parts.content.push_back(ContentPart::image_url("https://example.com/i.png"));
  parts.content.push_back(ContentPart::text(std::string(3000, 'q')));
  context.push_prompt("task");
  context.push(calls({"A", "B", "C"}));
  context.push(result("A", fits));
  context.push(result("B", straddling));
  context.push(parts);
  context.push(user(std::string(5000, 'u')));

  const auto sent = context.project_default();
  // Projected order: system, task, calls, A, B, C, user.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[3], result("A", fits));
  // The cut at 1000 bytes would split the two-byte character, so 999 bytes are sent. The total of
  // 6001 is 999 + 2 + 5000.
  EXPECT_EQ(lm_bridge::message_text(sent[4]),
            std::string(999, 's') +
                "\n[Tool result cut to fit the context window: 999 of 6001 bytes sent]");
  // The texts of one result count together and become one; other parts stay in place.
  ASSERT_EQ(sent[5].content.size(), 2u);
  // The two texts count as 6000 bytes together. The first 1000 of the joined text are all 'p', and
  // the note follows them.
  EXPECT_EQ(sent[5].content[0],
            ContentPart::text(std::string(1000, 'p') +
                              "\n[Tool result cut to fit the context window: 1000 of 6000 bytes "
                              "sent]"));
  EXPECT_EQ(sent[5].content[1], ContentPart::image_url("https://example.com/i.png"));
  // The 5000-byte user message is not cut: only tool results are.
  EXPECT_EQ(sent[6], user(std::string(5000, 'u')));
  // The history keeps every result whole.
  EXPECT_EQ(context.history()[3], result("B", straddling));
  EXPECT_EQ(context.history()[4], parts);
}

TEST(ContextCompaction, TheRunsPromptStaysProtectedWhenKeptWhole) {
  ConversationContext context("", 1000);
  context.push_prompt("task");
  context.push(calls({"A"}));
  context.push(result("A"));
  // Compaction keeps the prompt whole, and it must still count as the run's prompt for eviction.
  context.compact_with_summary("did things");
  context.push(assistant("1"));
  context.push(assistant("2"));
  (void)context.evict_oldest(0, false);
  // The summary and "1" go; the prompt and the last message stay.
  EXPECT_EQ(context.history(), (std::vector<Message>{user("task"), assistant("2")}));
}

TEST(ContextPush, AbandonedResultsNameTheCall) {
  ConversationContext context("", 1000);
  const std::vector<ToolCall> abandoned = {call("c1", "read_file", std::nullopt),
                                           call("c2", "bash", std::string("{\"cmd\":\"ls\"}"))};
  // Each abandoned call gets a result with its own id, and the error text names the tool and its
  // arguments.
  context.push_abandoned_results(abandoned);
  // Missing arguments (nullopt) are rendered as {}.
  EXPECT_EQ(context.history(),
            (std::vector<Message>{
                result("c1",
                       "Error: tool exchange abandoned before a result was received for "
                       "read_file({})."),
                result("c2",
                       "Error: tool exchange abandoned before a result was received for "
                       "bash({\"cmd\":\"ls\"}).")}));
}

TEST(ContextPush, TextHelpers) {
  ConversationContext context("", 1000);
  context.push_user_text("u");
  context.push_assistant_text("a");
  std::vector<Message> list;
  // The free function does the same append on a plain vector, outside any context.
  messages_push_user_text(list, "x");
  EXPECT_EQ(context.history(), (std::vector<Message>{user("u"), assistant("a")}));
  EXPECT_EQ(list, std::vector<Message>{user("x")});
}

TEST(ContextProject, SystemPromptComesFirst) {
  ConversationContext context("", 1000);
  // Projection always starts with a system message, even when the prompt is empty, and it is not
  // stored in the history.
  EXPECT_EQ(context.project_default(), std::vector<Message>{system("")});
  context.set_system_prompt("be brief");
  context.push(assistant("early"));
  context.push(user("q"));
  EXPECT_EQ(context.project_default(),
            (std::vector<Message>{system("be brief"), assistant("early"), user("q")}));
  // Strict drops the assistant that comes before the first user; the default keeps it.
  EXPECT_EQ(context.project_strict(), (std::vector<Message>{system("be brief"), user("q")}));
  EXPECT_EQ(context.history().size(), 2u);
}

TEST(ContextLastAssistantText, SkipsMessagesWithoutText) {
  ConversationContext context("", 1000);
  // With no assistant message there is no text at all, not an empty string.
  EXPECT_EQ(context.last_assistant_text(), std::nullopt);
  context.push(assistant(" "));
  context.push(calls({"X"}));
  context.push(result("X"));
  // Whitespace counts as text. The later calls message has no text and is skipped, and the tool
  // result is not an assistant message.
  EXPECT_EQ(context.last_assistant_text(), " ");
}

TEST(ContextCompaction, ReplacesTheHistoryAroundTheSummary) {
  ConversationContext context("", 1000);
  context.push(user("q"));
  context.push(calls({"X"}));
  context.push(result("X"));
  // The first user message is kept; the call and result are replaced by one message holding the
  // summary.
  context.compact_with_summary("did things");
  ASSERT_EQ(context.history().size(), 2u);
  EXPECT_EQ(context.history()[0], user("q"));
  EXPECT_EQ(lm_bridge::message_text(context.history()[1]),
            fmt::format("{}\ndid things", compaction::kSummaryPreamble));
  // Compaction leaves the window, and so the budgets derived from it, unchanged.
  EXPECT_EQ(context.context_window(), 1000u);
}

TEST(Transcript, LinesAreCutAtACharacterBoundary) {
  // Message text is cut to 400 bytes and "..." is appended.
  EXPECT_EQ(transcript_line(user(std::string(500, 'a'))),
            fmt::format("User: {}...", std::string(400, 'a')));
  // "é" takes bytes 400 and 401: the cut falls before it.
  EXPECT_EQ(transcript_line(user(std::string(399, 'a') + "\u00e9tail")),
            fmt::format("User: {}...", std::string(399, 'a')));
  // The call names are listed after the text; here the second call is renamed to show that each
  // call's own name is used.
  Message with_calls = calls({"1", "2"}, "look");
  with_calls.tool_calls[1].name = "grep";
  EXPECT_EQ(transcript_line(with_calls), "Assistant: look [tools: read_file, grep]");
  EXPECT_EQ(transcript_line(result("1", "r")), "Tool: r");
  // Lines are joined with single line feeds, and an empty list renders as an empty string.
  EXPECT_EQ(render_transcript(std::vector<Message>{system("s"), user("u")}), "System: s\nUser: u");
  EXPECT_EQ(render_transcript(std::vector<Message>{}), "");
}

TEST(Transcript, DropOldestExchange) {
  // The first message goes together with the tool results right after it. A one-message list comes
  // back unchanged, and a user followed only by a result leaves nothing.
  EXPECT_EQ(drop_oldest_exchange({assistant("a"), result("1"), result("2"), user("u")}),
            std::vector<Message>{user("u")});
  EXPECT_EQ(drop_oldest_exchange({user("u"), assistant("a"), result("1")}),
            (std::vector<Message>{assistant("a"), result("1")}));
  EXPECT_EQ(drop_oldest_exchange({user("u")}), std::vector<Message>{user("u")});
  EXPECT_EQ(drop_oldest_exchange({user("u"), result("1")}), std::vector<Message>{});
}

TEST(ContextRecordsHeavy, AMessageNoResumeCouldReadIsLeftOutAndTheRestWritten) {
  TempDir dir;
  const auto path = dir.path() / "records.jsonl";
  // A window of 100000 keeps eviction out of the way; with_records_path returns the configured
  // context.
  auto context = ConversationContext("sys", 100000).with_records_path(path);
  // Tool calls gathered over a long stream: five values each in the line, past the budget.
  Message many = calls({"a"}, "many");
  // kMaxLineValues / 5 copies at five values each fill the line's value budget, and the message's
  // other values push it past, so the reader could not load it.
  many.tool_calls.resize(conversation::records::kMaxLineValues / 5, many.tool_calls[0]);
  context.push(user("before"));
  context.push(many);
  context.push(assistant("after"));
  // persist still succeeds, and the heavy message counts as handled: nothing is left unpersisted.
  ASSERT_TRUE(context.persist());
  EXPECT_EQ(context.unpersisted_count(), 0u);
  auto read = conversation::records::read_records_file(path);
  ASSERT_TRUE(read) << read.error().display();
  // The messages on either side of it are written and read back in order.
  EXPECT_EQ(read->messages, (std::vector<Message>{user("before"), assistant("after")}));
}

}  // namespace
}  // namespace quorvel::agent_core
