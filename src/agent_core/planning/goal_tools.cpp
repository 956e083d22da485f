/*
 * Four goal tools let the model create, update, read and budget its goal. Each constructor builds
 * the tool's name, description and JSON schema through object_schema. Each call first parses its
 * own arguments and only then checks context.goals, so a bad objective or status is reported even
 * when no store exists. The call then forwards to the goal store, which returns either a goal id
 * or an error string. The id becomes a success message and the error string becomes the tool's
 * error output, unchanged.
 */
#include "agent_core/planning/goal_tools.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "agent_core/planning/goal_store.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "conversation/goal_record.h"

namespace quorvel::agent_core {
namespace {

using conversation::GoalStatus;

// The error text that create_goal, update_goal and set_goal_budget return when context.goals is
// null; get_goal reports "No active goal." instead.
constexpr std::string_view kNoGoalStore = "goal store is not available";

// Returns a pointer into `arguments` for the member `key`, or null when `arguments` is not an
// object or lacks that key; the pointer is only good while `arguments` lives unchanged.
const nlohmann::json* goal_member(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

// A budget argument: a JSON number holding a non-negative integer, capped at `largest`; anything
// else is no limit.
std::optional<std::uint64_t> budget_argument(const nlohmann::json& arguments, std::string_view key,
                                             std::uint64_t largest) {
  const nlohmann::json* value = goal_member(arguments, key);
  if (value == nullptr) return std::nullopt;
  // Unsigned values are clamped to `largest`: with a 32-bit cap, 5000 stays 5000 and 2^40 becomes
  // 4294967295.
  if (value->is_number_unsigned()) return std::min(value->get<std::uint64_t>(), largest);
  // Signed integers arrive here; a negative one such as -1 means no limit rather than wrapping to
  // a huge unsigned value.
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return std::min(static_cast<std::uint64_t>(number), largest);
  }
  if (value->is_number_float()) {
    // Integers beyond 64 bits reach us as floating-point numbers.
    const double number = value->get<double>();
    // NaN, infinities, negatives and fractions such as 2.5 all mean no limit, as the header says.
    if (!std::isfinite(number) || number < 0 || std::trunc(number) != number) return std::nullopt;
    // This is 2^64 as a double; any integral double at or above it cannot be converted to uint64
    // without undefined behaviour, so it goes straight to the cap (1e20 gives `largest`).
    if (number >= 18446744073709551616.0) return largest;
    // Below 2^64 the cast is exact for an integral double, and the min then applies the field's
    // own cap.
    return std::min(static_cast<std::uint64_t>(number), largest);
  }
  // Strings, booleans, null, arrays and objects all mean no limit; "100" given as text is not read
  // as a number.
  return std::nullopt;
}

// Builds the object schema every goal tool advertises; `required` names the fields the model must
// give and is an empty array when none are required.
nlohmann::json object_schema(nlohmann::json properties, nlohmann::json required) {
  return {
      {"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

}  // namespace

// Only "objective" is required; "completion_criterion" and "replace" are optional in the schema.
CreateGoalTool::CreateGoalTool()
    : ToolHandler(conversation::Tool::make(
          "create_goal",
          "Create a new active goal for the agent to pursue across multiple turns. Only one goal "
          "may be active at a time.",
          object_schema(
              {{"completion_criterion",
                {{"description", "Optional signal that tells the agent when the goal is complete"},
                 {"type", "string"}}},
               {"objective",
                {{"description", "Clear statement of what the agent should achieve"},
                 {"type", "string"}}},
               {"replace",
                {{"default", false},
                 {"description",
                  "If true, replace any existing active goal. If false and a goal exists, the "
                  "call fails."},
                 {"type", "boolean"}}}},
              {"objective"}))) {}

ToolOutput CreateGoalTool::call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& /*call_id*/,
                                const platform::CancelFlag& /*cancel*/) const {
  // Any empty result from string_argument is refused here, before the store is consulted, so a
  // missing objective fails even with no goal store.
  std::string objective = string_argument(arguments, "objective");
  if (objective.empty()) return ToolOutput::error("objective is required");
  // An empty criterion is still one; only a missing or non-text value means none.
  std::optional<std::string> criterion;
  // The pointer is scoped to this if-statement, so it cannot outlive the lookup.
  if (const nlohmann::json* given = goal_member(arguments, "completion_criterion");
      given != nullptr && given->is_string()) {
    criterion = given->get<std::string>();
  }
  if (!context.goals) return ToolOutput::error(std::string(kNoGoalStore));
  // `objective` is not moved because the success message below still prints it.
  auto id =
      context.goals->create(objective, std::move(criterion), flag_argument(arguments, "replace"));
  // The store's error string, such as the refusal when a goal is already active and replace is
  // false, is passed back to the model unchanged.
  if (!id) return ToolOutput::error(std::move(id.error()));
  return ToolOutput::success(
      fmt::format("Created goal {}: {}. I will work toward this objective across turns until you "
                  "update it to complete, paused, or blocked.",
                  *id, objective));
}

// The schema's enum leaves out "paused"; the call still recognises it so it can answer with
// guidance.
UpdateGoalTool::UpdateGoalTool()
    : ToolHandler(conversation::Tool::make(
          "update_goal",
          "Set the status of the active goal. This is how you resume, complete, or block an "
          "autonomous goal. Most goal turns should not call this tool: if you finish a slice of "
          "work and more remains, just end the turn and you will be prompted to continue. Call "
          "`complete` only when all required work is done and validated \u2014 never after only "
          "a plan, summary, or partial result. Call `blocked` only for an impossible, unsafe, or "
          "contradictory objective, or after the same blocking condition repeats across at least "
          "3 consecutive goal turns.",
          object_schema({{"status",
                          {{"description", "New status for the active goal"},
                           {"enum", {"active", "blocked", "complete"}},
                           {"type", "string"}}}},
                        {"status"}))) {}

ToolOutput UpdateGoalTool::call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& /*call_id*/,
                                const platform::CancelFlag& /*cancel*/) const {
  const std::string status = string_argument(arguments, "status");
  // Active stays chosen only for the literal "active"; every other accepted value reassigns it and
  // every rejected value returns early.
  GoalStatus wanted = GoalStatus::Active;
  if (status == "complete") {
    wanted = GoalStatus::Complete;
  } else if (status == "blocked") {
    wanted = GoalStatus::Blocked;
  } else if (status == "paused") {
    return ToolOutput::error(
        "a goal cannot be paused by the model; use `blocked` if you cannot proceed");
  } else if (status != "active") {
    return ToolOutput::error(fmt::format("unknown status: {}", status));
  }
  if (!context.goals) return ToolOutput::error(std::string(kNoGoalStore));
  // set_status acts on whichever goal is active and returns that goal's id, so the model never
  // names a goal.
  auto id = context.goals->set_status(wanted);
  if (!id) return ToolOutput::error(std::move(id.error()));
  // The status is echoed as the model wrote it, e.g. "Goal <id> updated to complete."
  return ToolOutput::success(fmt::format("Goal {} updated to {}.", *id, status));
}

// No properties and nothing required, so an empty object is a valid call.
GetGoalTool::GetGoalTool()
    : ToolHandler(conversation::Tool::make(
          "get_goal",
          "Return the currently active goal, including its status, objective, and budget usage.",
          object_schema(nlohmann::json::object(), nlohmann::json::array()))) {}

ToolOutput GetGoalTool::call(nlohmann::json /*arguments*/, const ToolContext& context,
                             const std::string& /*call_id*/,
                             const platform::CancelFlag& /*cancel*/) const {
  // A missing store and a store with no active goal give the same success text, never an error.
  const auto goal = context.goals ? context.goals->active() : std::nullopt;
  if (!goal) return ToolOutput::success("No active goal.");
  // Only usage counters are printed; an absent criterion prints "none provided", while an empty
  // criterion prints as empty text.
  return ToolOutput::success(
      fmt::format("{} [{}]: {}\n  completion criterion: {}\n  turns: {}, tokens: {}, time: {}ms",
                  goal->goal_id, conversation::goal_status_name(goal->status), goal->objective,
                  goal->completion_criterion.value_or("none provided"), goal->turns_used,
                  goal->tokens_used, goal->wall_clock_ms));
}

// All three budgets are optional integers; the schema requires none of them.
SetGoalBudgetTool::SetGoalBudgetTool()
    : ToolHandler(conversation::Tool::make(
          "set_goal_budget", "Set optional spending limits on the active goal.",
          object_schema({{"token_budget",
                          {{"description", "Maximum total tokens to spend on this goal"},
                           {"type", "integer"}}},
                         {"turn_budget",
                          {{"description", "Maximum agent turns to spend on this goal"},
                           {"type", "integer"}}},
                         {"wall_clock_budget_ms",
                          {{"description", "Maximum wall-clock milliseconds to spend on this goal"},
                           {"type", "integer"}}}},
                        nlohmann::json::array()))) {}

ToolOutput SetGoalBudgetTool::call(nlohmann::json arguments, const ToolContext& context,
                                   const std::string& /*call_id*/,
                                   const platform::CancelFlag& /*cancel*/) const {
  // The cap for the two 64-bit fields; turn_budget gets a 32-bit cap below.
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  conversation::GoalBudgets budgets;
  budgets.token_budget = budget_argument(arguments, "token_budget", kU64);
  // Capping at uint32 max keeps the narrowing cast safe: 5000000000 turns becomes 4294967295
  // instead of wrapping.
  if (const auto turns =
          budget_argument(arguments, "turn_budget", std::numeric_limits<std::uint32_t>::max())) {
    // The field is only assigned when a budget was given, so otherwise it keeps its default from
    // GoalBudgets.
    budgets.turn_budget = static_cast<std::uint32_t>(*turns);
  }
  budgets.wall_clock_budget_ms = budget_argument(arguments, "wall_clock_budget_ms", kU64);
  // Parsing cannot fail, so the store check can wait until after it without losing any error.
  if (!context.goals) return ToolOutput::error(std::string(kNoGoalStore));
  // The whole GoalBudgets value is handed over in one call, including fields left without a limit.
  auto id = context.goals->set_budgets(budgets);
  if (!id) return ToolOutput::error(std::move(id.error()));
  return ToolOutput::success(fmt::format("Budgets set for goal {}.", *id));
}

}  // namespace quorvel::agent_core
