/*
 * Checks ToolDedup, which gives each call a signature of its name plus its args dumped with sorted
 * keys. It finds identical calls within one batch and counts runs of identical calls across
 * batches. apply_repeat_guard appends a reminder that grows stronger as a run lengthens: none for
 * steps 1–2, kR1 for 3–4, r2 with the count for 5–7 and kR3 from 8, with stop_turn set from step
 * 12. single_call_batch drives a batch in the order reset, record, guard, run_length, and the
 * tests reuse that order.
 */
#include "agent_core/agent_loop/tool_dedup.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::agent_core {
namespace {

using nlohmann::json;

// The first-level reminder, appended on the third and fourth identical steps.
const std::string kR1 =
    "\n\n<system-reminder>\nThe same tool call has been repeated several times in a row. Before "
    "making your next call, write one sentence stating what new information you expect it to "
    "produce. Then act on that sentence: if it names something this result does not already give "
    "you, choose the action that best provides it; otherwise, continue with the evidence you "
    "already have.\n</system-reminder>";
const std::string kR3 =
    "\n\n<system-reminder>\nWrite your final response now, without any further tool calls. "
    "Cover: the current blocker, each approach you have tried and what it established, and the "
    "specific information or decision you need from the user to unblock progress. Text only.\n"
    "</system-reminder>";

// The second-level reminder, which embeds the run count, as in r2(5) for the fifth step.
std::string r2(int count) {
  return "\n\n<system-reminder>\nThe same tool call has now been issued " + std::to_string(count) +
         " times in a row. Choose exactly one of the following and state your choice before "
         "acting:\n(1) Falsification check: run the cheapest test that could conclusively "
         "disprove your current approach, if such a test exists.\n(2) Missing input: tell the "
         "user precisely what information or decision you need to proceed, and ask for it.\n(3) "
         "Conclude: deliver your best result based on the evidence already gathered, listing "
         "anything that remains uncertain.\n</system-reminder>";
}

// One batch of a single call, as the batch drives the record.
ToolOutput single_call_batch(ToolDedup& dedup, const std::string& name, const json& args) {
  // Starts a new batch, so positions restart at 0. run_length is called after the guard, as a
  // batch does, and its value is ignored here.
  dedup.reset();
  const DedupRecord record = dedup.record(name, args);
  ToolOutput output =
      tool_dedup::apply_repeat_guard(dedup, record, name, ToolOutput::success("ok"));
  dedup.run_length();
  return output;
}

TEST(ToolDedupTest, SignaturesIgnoreKeyOrderButNotNumberFormOrArrayOrder) {
  const json a = json::parse(R"({"b":{"y":1,"x":[1,2]},"a":"t"})");
  const json same = json::parse(R"({"a":"t","b":{"x":[1,2],"y":1}})");
  const json float_form = json::parse(R"({"a":"t","b":{"x":[1,2],"y":1.0}})");
  const json swapped = json::parse(R"({"a":"t","b":{"x":[2,1],"y":1}})");

  // Keys come out sorted at every depth: "a" before "b" and "x" before "y", while the array keeps
  // its order.
  EXPECT_EQ(tool_dedup::signature("grep", a), "grep {\"a\":\"t\",\"b\":{\"x\":[1,2],\"y\":1}}");
  EXPECT_EQ(tool_dedup::signature("grep", a), tool_dedup::signature("grep", same));
  // 1 and 1.0 dump differently, so they give different signatures despite being equal numbers.
  EXPECT_NE(tool_dedup::signature("grep", a), tool_dedup::signature("grep", float_form));
  EXPECT_NE(tool_dedup::signature("grep", a), tool_dedup::signature("grep", swapped));
  EXPECT_NE(tool_dedup::signature("grep", a), tool_dedup::signature("glob", a));
}

TEST(ToolDedupTest, RecordFindsTheFirstIdenticalCallOfTheBatch) {
  ToolDedup dedup;
  const json args = {{"path", "a"}};
  EXPECT_EQ(dedup.record("read_file", args).first_position, std::nullopt);
  EXPECT_EQ(dedup.record("read_file", {{"path", "b"}}).first_position, std::nullopt);
  const DedupRecord third = dedup.record("read_file", args);
  // The third call matches the first call (position 0) and skips the second, whose path differs;
  // its own position is 2.
  EXPECT_EQ(third.first_position, 0U);
  EXPECT_EQ(third.position, 2U);
  EXPECT_EQ(dedup.record("read_file", args).first_position, 0U);

  // reset forgets the batch's calls, so the same args are no longer a duplicate.
  dedup.reset();
  const DedupRecord fresh = dedup.record("read_file", args);
  EXPECT_FALSE(fresh.duplicate());
  EXPECT_EQ(fresh.position, 0U);
}

TEST(ToolDedupTest, TwelveIdenticalStepsEscalateAndFinallyStop) {
  struct Step {
    int number;
    std::string appended;
    bool stop;
  };
  // Each step is one single-call batch with identical args. The expected suffix escalates kR1 at
  // 3, r2(n) at 5, kR3 at 8, and stop_turn turns on at 12 and stays on.
  const std::vector<Step> steps = {
      {1, "", false},    {2, "", false},    {3, kR1, false}, {4, kR1, false}, {5, r2(5), false},
      {6, r2(6), false}, {7, r2(7), false}, {8, kR3, false}, {9, kR3, false}, {10, kR3, false},
      {11, kR3, false},  {12, kR3, true},   {13, kR3, true},
  };
  // Pins the reminder lengths, so any change to their text also shows up here.
  ASSERT_EQ(kR1.size(), 388U);
  ASSERT_EQ(kR3.size(), 279U);
  ToolDedup dedup;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.number);
    const ToolOutput output = single_call_batch(dedup, "bash", {{"command", "ls"}});
    EXPECT_EQ(output.text(), "ok" + step.appended);
    EXPECT_EQ(output.stop_turn, step.stop);
    EXPECT_FALSE(output.is_error);
    // The reminder joins the existing "ok" text part instead of adding a part.
    EXPECT_EQ(output.content.size(), 1U);
  }
}

TEST(ToolDedupTest, ADifferentCallRestartsTheRun) {
  ToolDedup dedup;
  const json a = {{"path", "a"}};
  const json b = {{"path", "b"}};
  std::vector<std::uint64_t> counts;
  for (const json& args : {a, a, b, a}) {
    (void)single_call_batch(dedup, "read_file", args);
    counts.push_back(dedup.run_count());
  }
  // a, a gives 1 then 2; b restarts the run at 1; the returning a also starts over at 1.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 1, 1}));
}

TEST(ToolDedupTest, DuplicatesInsideABatchCountTowardsTheRun) {
  ToolDedup dedup;
  const json a = {{"path", "a"}};
  (void)single_call_batch(dedup, "read_file", a);
  (void)single_call_batch(dedup, "read_file", a);

  dedup.reset();
  const DedupRecord first = dedup.record("read_file", a);
  const DedupRecord second = dedup.record("read_file", a);
  EXPECT_TRUE(second.duplicate());
  // After two earlier batches, the guard on this batch's first record already sees step 3, so it
  // adds kR1.
  const ToolOutput guarded =
      tool_dedup::apply_repeat_guard(dedup, first, "read_file", ToolOutput::success("ok"));
  EXPECT_EQ(guarded.text(), "ok" + kR1);
  // The in-batch duplicate counts too: 2 earlier steps plus 2 in this batch give 4.
  EXPECT_EQ(dedup.run_length(), 4U);

  // The next batch is step 5, so it gets r2(5).
  EXPECT_EQ(single_call_batch(dedup, "read_file", a).text(), "ok" + r2(5));
}

TEST(ToolDedupTest, ReminderJoinsTheLastTextPartOrFollowsOtherParts) {
  ToolDedup dedup;
  const json args = {{"path", "x.png"}};
  for (int i = 0; i < 2; ++i) {
    (void)single_call_batch(dedup, "read_media", args);
  }
  dedup.reset();
  const DedupRecord record = dedup.record("read_media", args);

  ToolOutput image;
  // Content holds only an image, so the reminder becomes a new text part after it.
  image.content.push_back(conversation::ContentPart::image_url("data:image/png;base64,AA=="));
  const ToolOutput with_image = tool_dedup::apply_repeat_guard(dedup, record, "read_media", image);
  ASSERT_EQ(with_image.content.size(), 2U);
  EXPECT_EQ(with_image.content[0], image.content[0]);
  EXPECT_EQ(*with_image.content[1].as_text(), kR1);

  // Guarding with the same record again yields kR1 again; the error text absorbs the reminder and
  // is_error is kept.
  const ToolOutput error = tool_dedup::apply_repeat_guard(dedup, record, "read_media",
                                                          ToolOutput::error("no such file"));
  EXPECT_TRUE(error.is_error);
  ASSERT_EQ(error.content.size(), 1U);
  EXPECT_EQ(error.text(), "no such file" + kR1);
}

}  // namespace
}  // namespace quorvel::agent_core
