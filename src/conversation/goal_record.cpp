#include "conversation/goal_record.h"

#include <array>
#include <limits>

#include "conversation/stored_fields.h"

namespace quorvel::conversation {
namespace {

using strict_json::Reader;

constexpr std::array<std::string_view, 10> kGoalKeys = {
    "goal_id",       "objective", "completion_criterion", "status",    "turns_used", "tokens_used",
    "wall_clock_ms", "budgets",   "created_at",           "started_at"};

constexpr std::array<std::string_view, 3> kBudgetKeys = {"token_budget", "turn_budget",
                                                         "wall_clock_budget_ms"};

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kGoalU64Max = std::numeric_limits<std::uint64_t>::max();

void write_optional_number(PrettyJsonWriter& out, std::optional<std::uint64_t> value) {
  if (value) {
    out.number(*value);
  } else {
    out.null();
  }
}

bool read_budgets(Reader& reader, std::size_t i, GoalBudgets& out) {
  strict_json::SeenKeys<kBudgetKeys.size()> keys(kBudgetKeys);
  return reader.members(i, 3, "struct GoalBudgets", [&](std::size_t k, std::size_t v) {
    const std::size_t field = keys.claim(reader, k);
    if (field == kBudgetKeys.size()) return true;
    if (field > kBudgetKeys.size()) return false;
    auto value =
        reader.read_optional_unsigned(v, field == 1 ? kU32 : kGoalU64Max, field == 1 ? "u32" : "u64");
    if (!value) return false;
    if (field == 0) out.token_budget = *value;
    if (field == 1) {
      out.turn_budget.reset();
      if (*value) out.turn_budget = static_cast<std::uint32_t>(**value);
    }
    if (field == 2) out.wall_clock_budget_ms = *value;
    return true;
  });
}

bool read_goal(Reader& reader, std::size_t i, Goal& out) {
  strict_json::SeenKeys<kGoalKeys.size()> keys(kGoalKeys);
  const bool ok = reader.members(i, 2, "struct Goal", [&](std::size_t k, std::size_t v) {
    const std::size_t field = keys.claim(reader, k);
    if (field == kGoalKeys.size()) return true;
    if (field > kGoalKeys.size()) return false;
    switch (static_cast<Goal::Field>(field)) {
      case Goal::Field::GoalId:
      case Goal::Field::Objective: {
        auto text = reader.read_string(v);
        if (!text) return false;
        (field == 0 ? out.goal_id : out.objective) = std::move(*text);
        return true;
      }
      case Goal::Field::CompletionCriterion: {
        auto text = reader.read_optional_string(v);
        if (!text) return false;
        out.completion_criterion = std::move(*text);
        return true;
      }
      case Goal::Field::Status: {
        auto status = reader.read_enum(v, 3, {"active", "paused", "blocked", "complete"});
        if (!status) return false;
        out.status = static_cast<GoalStatus>(*status);
        return true;
      }
      case Goal::Field::TurnsUsed: {
        auto n = reader.read_unsigned(v, kU32, "u32");
        if (!n) return false;
        out.turns_used = static_cast<std::uint32_t>(*n);
        return true;
      }
      case Goal::Field::TokensUsed:
      case Goal::Field::WallClockMs: {
        auto n = reader.read_unsigned(v, kGoalU64Max, "u64");
        if (!n) return false;
        (field == 5 ? out.tokens_used : out.wall_clock_ms) = *n;
        return true;
      }
      case Goal::Field::Budgets:
        return read_budgets(reader, v, out.budgets);
      case Goal::Field::CreatedAt: {
        auto time = stored_fields::read_time(reader, v);
        if (!time) return false;
        out.created_at = *time;
        return true;
      }
      case Goal::Field::StartedAt: {
        auto time = stored_fields::read_optional_time(reader, v);
        if (!time) return false;
        out.started_at = *time;
        return true;
      }
    }
    return false;
  });
  if (!ok) return false;
  for (std::size_t n : {0, 1, 3, 4, 5, 6, 7, 8}) {
    if (!keys.seen(n)) return reader.fail_missing(i, kGoalKeys[n]);
  }
  return true;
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
  return "active";
}

tl::expected<GoalStatus, std::string> goal_status_from_name(std::string_view name) {
  for (GoalStatus status :
       {GoalStatus::Active, GoalStatus::Paused, GoalStatus::Blocked, GoalStatus::Complete}) {
    if (goal_status_name(status) == name) return status;
  }
  return tl::unexpected(
      strict_json::unknown_variant(name, {"active", "paused", "blocked", "complete"}));
}

std::optional<Goal::Field> Goal::field_id(std::string_view key) {
  for (std::size_t n = 0; n < kGoalKeys.size(); ++n) {
    if (kGoalKeys[n] == key) return static_cast<Field>(n);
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
  for (const auto& goal : goals) goal.serialize(out);
  out.end_array();
  return out.take();
}

tl::expected<std::vector<Goal>, ReadError> parse_goals(std::string_view text) {
  return stored_fields::read_file_text<std::vector<Goal>>(
      text, [](Reader& reader, std::vector<Goal>& goals) {
        return reader.elements(0, 1, [&](std::size_t e) {
          Goal goal;
          if (!read_goal(reader, e, goal)) return false;
          goals.push_back(std::move(goal));
          return true;
        });
      });
}

}  // namespace goal_store
}  // namespace quorvel::conversation
