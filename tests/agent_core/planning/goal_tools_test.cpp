/*
 * Drives the four goal tools through their ToolHandler interface against an in-memory GoalStore
 * held in a shared ToolContext. Tests check each tool's schema and approval kind, the exact texts
 * the model gets back when it creates, reads and updates a goal, and how set_goal_budget turns
 * JSON values into budgets.
 */
#include "agent_core/planning/goal_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "agent_core/planning/goal_store.h"
#include "platform/cancel_flag.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

using conversation::GoalStatus;
using ::testing::MatchesRegex;

class GoalTools : public ::testing::Test {
 protected:
  // The store has no file bound, so every change stays in memory.
  GoalTools() { context_.goals = std::make_shared<GoalStore>(); }

  // Each call uses the fixture's shared context, a fixed call id, and a cancel flag that is never
  // set here.
  ToolOutput call(const ToolHandler& tool, nlohmann::json arguments) {
    return tool.call(std::move(arguments), context_, "call-1", cancel_);
  }
  // Dereferences active() unchecked, so it is only called while a goal is active.
  std::string active_id() const { return context_.goals->active()->goal_id; }

  CreateGoalTool create_;
  UpdateGoalTool update_;
  GetGoalTool get_;
  SetGoalBudgetTool budget_;
  ToolContext context_;
  platform::CancelFlag cancel_;
};

TEST_F(GoalTools, DefinitionsAreSilentWithTheirSchemas) {
  for (const ToolHandler* tool :
       std::initializer_list<const ToolHandler*>{&create_, &update_, &get_, &budget_}) {
    // All four tools run without asking the user for approval.
    EXPECT_EQ(tool->approval_kind(nlohmann::json::object()), "silent");
    EXPECT_EQ(tool->definition().parameters["type"], "object");
  }
  EXPECT_EQ(create_.definition().parameters["required"], nlohmann::json::array({"objective"}));
  EXPECT_EQ(update_.definition().parameters["properties"]["status"]["enum"],
            nlohmann::json::array({"active", "blocked", "complete"}));
  EXPECT_EQ(get_.definition().parameters["required"], nlohmann::json::array());
  // The update tool's description is exactly 527 characters as counted by platform::count_chars.
  EXPECT_EQ(platform::count_chars(update_.definition().description), 527u);
}

TEST_F(GoalTools, CreateGetUpdate) {
  EXPECT_EQ(call(get_, nlohmann::json::object()), ToolOutput::success("No active goal."));
  // An empty string and a non-string objective give the same error.
  EXPECT_EQ(call(create_, {{"objective", ""}}), ToolOutput::error("objective is required"));
  EXPECT_EQ(call(create_, {{"objective", 5}}), ToolOutput::error("objective is required"));

  // A whitespace-only objective is accepted and echoed back unchanged.
  const ToolOutput created = call(create_, {{"objective", "   "}, {"completion_criterion", "ok"}});
  ASSERT_FALSE(created.is_error);
  const std::string id = active_id();
  EXPECT_EQ(created.text(), "Created goal " + id +
                                ":    . I will work toward this objective across turns until "
                                "you update it to complete, paused, or blocked.");
  // replace must be a JSON boolean; the string "true" does not count, so this create is refused.
  EXPECT_EQ(call(create_, {{"objective", "x"}, {"replace", "true"}}),
            ToolOutput::error("an active goal already exists; set replace=true to overwrite it"));
  EXPECT_EQ(
      call(get_, nlohmann::json::object()),
      ToolOutput::success(id + " [active]:    \n  completion criterion: ok\n  turns: 0, tokens: "
                               "0, time: 0ms"));

  struct Case {
    nlohmann::json status;
    ToolOutput output;
  };
  // The model may not pause; status names are lowercase and case-sensitive; a null status leaves
  // the name in the error empty; setting the active goal to active succeeds.
  for (const Case& c : std::initializer_list<Case>{
           {"paused", ToolOutput::error("a goal cannot be paused by the model; use `blocked` if "
                                        "you cannot proceed")},
           {"Complete", ToolOutput::error("unknown status: Complete")},
           {nullptr, ToolOutput::error("unknown status: ")},
           {"active", ToolOutput::success("Goal " + id + " updated to active.")},
       }) {
    EXPECT_EQ(call(update_, {{"status", c.status}}), c.output) << c.status;
  }
  // None of the updates above changed which goal is active.
  EXPECT_EQ(context_.goals->active()->goal_id, id);

  const ToolOutput replaced = call(create_, {{"objective", "next"}, {"replace", true}});
  ASSERT_FALSE(replaced.is_error);
  EXPECT_NE(active_id(), id);
  // Without a completion criterion, the get text says none provided, and the counters start at
  // zero.
  EXPECT_EQ(call(get_, {}).text(), active_id() +
                                       " [active]: next\n  completion criterion: none "
                                       "provided\n  turns: 0, tokens: 0, time: 0ms");
  const std::string next = active_id();
  EXPECT_EQ(call(update_, {{"status", "complete"}}),
            ToolOutput::success("Goal " + next + " updated to complete."));
  // After complete nothing is active, so later updates and budget changes fail.
  EXPECT_EQ(call(update_, {{"status", "blocked"}}), ToolOutput::error("no active goal to update"));
  EXPECT_EQ(call(budget_, {}), ToolOutput::error("no active goal to set budgets on"));
}

TEST_F(GoalTools, BudgetsAreReplacedWholeAndSaturateInsteadOfWrapping) {
  ASSERT_FALSE(call(create_, {{"objective", "g"}}).is_error);
  const std::string done = "Budgets set for goal " + active_id() + ".";
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    nlohmann::json arguments;
    conversation::GoalBudgets budgets;
  };
  // Each call replaces all three budgets, and a field is cleared if it is absent or not a
  // non-negative integer. Worked example: -1, 2.5 and "9" all clear their fields, while a
  // token_budget of 1e30 clamps to the 64-bit maximum.
  for (const Case& c : std::initializer_list<Case>{
           {{{"turn_budget", 3}, {"token_budget", 1000}, {"wall_clock_budget_ms", 60000}},
            {1000, 3, 60000}},
           // Naming one budget clears the others.
           {{{"turn_budget", 7}}, {std::nullopt, 7, std::nullopt}},
           // 2^32 + 5 turns is as many turns as the field holds, not 5.
           {nlohmann::json::parse(R"({"turn_budget": 4294967301})"),
            {std::nullopt, 4294967295u, std::nullopt}},
           {nlohmann::json::parse(
                R"({"token_budget": 1e30, "wall_clock_budget_ms": 18446744073709551615})"),
            {kU64, std::nullopt, kU64}},
           {{{"turn_budget", -1}, {"token_budget", 2.5}, {"wall_clock_budget_ms", "9"}},
            {std::nullopt, std::nullopt, std::nullopt}},
           {nlohmann::json::object(), {}},
       }) {
    // Every case reports the same success text, even the empty object that clears all budgets.
    EXPECT_EQ(call(budget_, c.arguments), ToolOutput::success(done)) << c.arguments;
    EXPECT_EQ(context_.goals->active()->budgets, c.budgets) << c.arguments;
  }
}

}  // namespace
}  // namespace quorvel::agent_core
