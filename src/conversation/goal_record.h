#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "conversation/pretty_json_writer.h"
#include "conversation/read_error.h"
#include "platform/time_text.h"

namespace quorvel::conversation {

enum class GoalStatus { Active, Paused, Blocked, Complete };

// "active", "paused", "blocked", "complete".
std::string_view goal_status_name(GoalStatus status);

// The status named exactly `name`; otherwise an error naming it and listing the four names.
[[nodiscard]] tl::expected<GoalStatus, std::string> goal_status_from_name(std::string_view name);

// The limits of a goal; each may be unset.
struct GoalBudgets {
  std::optional<std::uint64_t> token_budget;
  std::optional<std::uint32_t> turn_budget;
  std::optional<std::uint64_t> wall_clock_budget_ms;

  friend bool operator==(const GoalBudgets&, const GoalBudgets&) = default;
};

// One goal of a session's goal store.
struct Goal {
  enum class Field {
    GoalId,
    Objective,
    CompletionCriterion,
    Status,
    TurnsUsed,
    TokensUsed,
    WallClockMs,
    Budgets,
    CreatedAt,
    StartedAt,
  };

  std::string goal_id;
  std::string objective;
  std::optional<std::string> completion_criterion;
  GoalStatus status = GoalStatus::Active;
  std::uint32_t turns_used = 0;
  std::uint64_t tokens_used = 0;
  std::uint64_t wall_clock_ms = 0;
  GoalBudgets budgets;
  platform::UtcTime created_at{};
  std::optional<platform::UtcTime> started_at;

  // The field a member key names (exact, case-sensitive); none for a member to skip.
  static std::optional<Field> field_id(std::string_view key);

  // Writes the record as a pretty object where `out` stands.
  void serialize(PrettyJsonWriter& out) const;

  friend bool operator==(const Goal&, const Goal&) = default;
};

namespace goal_store {

// The whole text of a goal side file: a pretty JSON array ([] when empty).
std::string write_goals_pretty(const std::vector<Goal>& goals);

// Reads a goal side file's whole text: a JSON array of goals.
[[nodiscard]] tl::expected<std::vector<Goal>, ReadError> parse_goals(std::string_view text);

}  // namespace goal_store
}  // namespace quorvel::conversation
