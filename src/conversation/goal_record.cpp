/*
 * Reads and writes a session's goals as a pretty JSON array. Strict readers built from field
 * tables check each member's type and range: turn counts and the turn budget must fit 32 bits,
 * token and time counts 64. The same goal table serves Goal::field_id. serialize writes the keys
 * by hand in table order, with null for unset optional values. goal_status_name and
 * goal_status_from_name convert a status to and from its lower-case name.
 */
#include "conversation/goal_record.h"

#include <array>
#include <limits>

#include "conversation/stored_fields.h"
#include "conversation/strict_record.h"

namespace quorvel::conversation {
namespace {

using strict_json::Field;
using strict_json::kRequired;
using strict_json::Reader;
using strict_json::record_into;
using strict_json::value_into;

// The largest std::uint32_t, 4,294,967,295, is passed as read_unsigned's limit, so the narrowing
// casts below receive only numbers that fit.
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kGoalU64Max = std::numeric_limits<std::uint64_t>::max();

// An unset budget is written as null, which the optional readers below read back as unset. A u32
// budget widens to u64 on the way out.
void write_optional_number(PrettyJsonWriter& out, std::optional<std::uint64_t> value) {
  if (value) {
    out.number(*value);
  } else {
    out.null();
  }
}

std::optional<std::uint64_t> u64_value(Reader& reader, std::size_t i, std::size_t) {
  return reader.read_unsigned(i, kGoalU64Max, "u64");
}
std::optional<std::optional<std::uint64_t>> optional_u64_value(Reader& reader, std::size_t i,
                                                               std::size_t) {
  return reader.read_optional_unsigned(i, kGoalU64Max, "u64");
}
std::optional<std::uint32_t> u32_value(Reader& reader, std::size_t i, std::size_t) {
  auto n = reader.read_unsigned(i, kU32, "u32");
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}
// There are three outcomes: std::nullopt means the read failed, an empty inner optional means the
// member was null, and a filled one holds the number.
std::optional<std::optional<std::uint32_t>> optional_u32_value(Reader& reader, std::size_t i,
                                                               std::size_t) {
  auto n = reader.read_optional_unsigned(i, kU32, "u32");
  if (!n) return std::nullopt;
  if (!*n) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**n));
}
// read_enum's index is cast straight to GoalStatus, so this list must stay in the enum's order:
// "blocked" is index 2, which is GoalStatus::Blocked.
std::optional<GoalStatus> status_value(Reader& reader, std::size_t i, std::size_t depth) {
  auto status = reader.read_enum(i, depth, {"active", "paused", "blocked", "complete"});
  if (!status) return std::nullopt;
  return static_cast<GoalStatus>(*status);
}

// None of the three budget keys is marked kRequired.
constexpr std::array<Field<GoalBudgets>, 3> kBudgetFields = {{
    {"token_budget", value_into<&GoalBudgets::token_budget, optional_u64_value>},
    {"turn_budget", value_into<&GoalBudgets::turn_budget, optional_u32_value>},
    {"wall_clock_budget_ms", value_into<&GoalBudgets::wall_clock_budget_ms, optional_u64_value>},
}};

bool read_budgets(Reader& reader, std::size_t i, std::size_t depth, GoalBudgets& out) {
  return strict_json::read_record(reader, i, depth, "struct GoalBudgets", kBudgetFields, out);
}

// In the order of Goal::Field.
constexpr std::array<Field<Goal>, 10> kGoalFields = {{
    {"goal_id", value_into<&Goal::goal_id, strict_json::string_value>, kRequired},
    {"objective", value_into<&Goal::objective, strict_json::string_value>, kRequired},
    {"completion_criterion",
     value_into<&Goal::completion_criterion, strict_json::optional_string_value>},
    {"status", value_into<&Goal::status, status_value>, kRequired},
    {"turns_used", value_into<&Goal::turns_used, u32_value>, kRequired},
    {"tokens_used", value_into<&Goal::tokens_used, u64_value>, kRequired},
    {"wall_clock_ms", value_into<&Goal::wall_clock_ms, u64_value>, kRequired},
    {"budgets", record_into<&Goal::budgets, read_budgets>, kRequired},
    {"created_at", value_into<&Goal::created_at, stored_fields::time_value>, kRequired},
    {"started_at", value_into<&Goal::started_at, stored_fields::optional_time_value>},
}};

bool read_goal(Reader& reader, std::size_t i, std::size_t depth, Goal& out) {
  return strict_json::read_record(reader, i, depth, "struct Goal", kGoalFields, out);
}

}  // namespace

std::string_view goal_status_name(GoalStatus status) {
  switch (status) {
    case GoalStatus::Active:
      return "active";
    case GoalStatus::Paused:
      return "paused";
    case GoalStatus::Blocked:
      return "blocked";
    case GoalStatus::Complete:
      return "complete";
  }
  // This is the fallback for a value outside the four enumerators.
  return "active";
}

// The lookup goes through goal_status_name, so the two directions stay in step. The match is
// exact, so "Paused" with a capital fails.
tl::expected<GoalStatus, std::string> goal_status_from_name(std::string_view name) {
  for (GoalStatus status :
       {GoalStatus::Active, GoalStatus::Paused, GoalStatus::Blocked, GoalStatus::Complete}) {
    if (goal_status_name(status) == name) return status;
  }
  return tl::unexpected(
      strict_json::unknown_variant(name, {"active", "paused", "blocked", "complete"}));
}

// This relies on kGoalFields being in Goal::Field order: "budgets" at index 7 gives
// Field::Budgets.
std::optional<Goal::Field> Goal::field_id(std::string_view key) {
  for (std::size_t n = 0; n < kGoalFields.size(); ++n) {
    if (kGoalFields[n].key == key) return static_cast<Field>(n);
  }
  return std::nullopt;
}

void Goal::serialize(PrettyJsonWriter& out) const {
  out.begin_object();
  out.key("goal_id");
  out.string(goal_id);
  out.key("objective");
  out.string(objective);
  out.key("completion_criterion");
  if (completion_criterion) {
    out.string(*completion_criterion);
  } else {
    out.null();
  }
  out.key("status");
  out.string(goal_status_name(status));
  out.key("turns_used");
  out.number(std::uint64_t{turns_used});
  out.key("tokens_used");
  out.number(tokens_used);
  out.key("wall_clock_ms");
  out.number(wall_clock_ms);
  out.key("budgets");
  out.begin_object();
  out.key("token_budget");
  write_optional_number(out, budgets.token_budget);
  out.key("turn_budget");
  write_optional_number(out, budgets.turn_budget);
  out.key("wall_clock_budget_ms");
  write_optional_number(out, budgets.wall_clock_budget_ms);
  out.end_object();
  out.key("created_at");
  stored_fields::write_time(out, created_at);
  out.key("started_at");
  stored_fields::write_optional_time(out, started_at);
  out.end_object();
}

namespace goal_store {

std::string write_goals_pretty(const std::vector<Goal>& goals) {
  PrettyJsonWriter out;
  out.begin_array();
  // Goals are written in vector order.
  for (const auto& goal : goals) goal.serialize(out);
  out.end_array();
  return out.take();
}

tl::expected<std::vector<Goal>, ReadError> parse_goals(std::string_view text) {
  return stored_fields::read_file_text<std::vector<Goal>>(
      text, [](Reader& reader, std::vector<Goal>& goals) {
        // Each element is read by read_goal against the strict goal table, and the bool it returns
        // decides whether the list read goes on.
        return strict_json::read_list(reader, 0, 1, goals, read_goal);
      });
}

}  // namespace goal_store
}  // namespace quorvel::conversation
