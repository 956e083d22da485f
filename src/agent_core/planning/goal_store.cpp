#include "agent_core/planning/goal_store.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <utility>

#include "agent_core/planning/store_file_text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ulid.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

using conversation::Goal;
using conversation::GoalStatus;

constexpr std::size_t kMaxGoalsFileBytes = std::size_t{16} << 20;

template <class T>
T saturating_sum(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

std::string new_goal_id() {
  std::string ulid = platform::new_ulid();
  for (char& c : ulid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "goal-" + ulid;
}

}  // namespace

GoalStore::GoalStore() : GoalStore(platform::real_clock()) {}

GoalStore::GoalStore(platform::Clock& clock) : clock_(clock) {}

tl::expected<std::unique_ptr<GoalStore>, std::string> GoalStore::load(
    const std::filesystem::path& path) {
  return load(path, platform::real_clock());
}

tl::expected<std::unique_ptr<GoalStore>, std::string> GoalStore::load(
    const std::filesystem::path& path, platform::Clock& clock) {
  auto text = platform::read_file(path, kMaxGoalsFileBytes);
  if (!text) {
    std::string why =
        fmt::format("failed to read goals file: {}", planning_files::os_text(text.error()));
    if (text.error().code != ENOENT && text.error().code != ENOTDIR) platform::set_aside(path, why);
    return tl::unexpected(std::move(why));
  }
  if (!platform::is_valid_utf8(*text)) {
    std::string why = "failed to read goals file: stream did not contain valid UTF-8";
    platform::set_aside(path, why);
    return tl::unexpected(std::move(why));
  }
  auto goals = conversation::goal_store::parse_goals(*text);
  if (!goals) {
    std::string why = fmt::format("invalid goals file: {}", goals.error().text());
    platform::set_aside(path, why);
    return tl::unexpected(std::move(why));
  }
  auto store = std::make_unique<GoalStore>(clock);
  for (Goal& goal : *goals) {
    std::string id = goal.goal_id;
    store->goals_.insert_or_assign(std::move(id), std::move(goal));
  }
  store->file_ = path;
  return store;
}

tl::expected<void, std::string> GoalStore::persist() const {
  std::lock_guard lock(mutex_);
  return persist_locked();
}

tl::expected<void, std::string> GoalStore::persist_locked() const {
  if (!file_) return {};
  if (file_->has_parent_path()) {
    if (auto made = platform::create_private_dirs(file_->parent_path()); !made) {
      return tl::unexpected(fmt::format("failed to create goals directory: {}",
                                        planning_files::os_text(made.error())));
    }
  }
  std::vector<Goal> goals;
  goals.reserve(goals_.size());
  for (const auto& [id, goal] : goals_) goals.push_back(goal);
  const std::string text = conversation::goal_store::write_goals_pretty(goals);
  if (auto written = platform::write_file_atomic(*file_, text); !written) {
    const std::string why = planning_files::os_text(written.error());
    if (written.error().not_created) {
      return tl::unexpected(fmt::format("failed to create goals file: {}", why));
    }
    return tl::unexpected(fmt::format("failed to write goals file: {}", why));
  }
  return {};
}

Goal* GoalStore::active_locked() {
  return const_cast<Goal*>(std::as_const(*this).active_locked());
}

const Goal* GoalStore::active_locked() const {
  for (const auto& [id, goal] : goals_) {
    if (goal.status == GoalStatus::Active && !held_.contains(id)) return &goal;
  }
  return nullptr;
}

std::optional<Goal> GoalStore::active() const {
  std::lock_guard lock(mutex_);
  if (const Goal* goal = active_locked()) return *goal;
  return std::nullopt;
}

void GoalStore::hold_active() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, goal] : goals_) {
    if (goal.status == GoalStatus::Active) held_.insert(id);
  }
}

tl::expected<std::string, std::string> GoalStore::create(
    std::string objective, std::optional<std::string> completion_criterion, bool replace) {
  std::lock_guard lock(mutex_);
  if (!replace && active_locked() != nullptr) {
    return tl::unexpected(
        std::string("an active goal already exists; set replace=true to overwrite it"));
  }
  for (auto& [id, goal] : goals_) {
    // A held goal is active only in the file; the new goal replaces it there.
    if (goal.status == GoalStatus::Active && (replace || held_.contains(id))) {
      goal.status = GoalStatus::Blocked;
    }
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.now());
  Goal goal;
  goal.goal_id = new_goal_id();
  goal.objective = std::move(objective);
  goal.completion_criterion = std::move(completion_criterion);
  goal.status = GoalStatus::Active;
  goal.created_at = platform::UtcTime{now.time_since_epoch()};
  goal.started_at = goal.created_at;
  std::string id = goal.goal_id;
  goals_.insert_or_assign(id, std::move(goal));
  if (auto written = persist_locked(); !written) return tl::unexpected(written.error());
  return id;
}

tl::expected<std::string, std::string> GoalStore::set_status(GoalStatus status) {
  std::lock_guard lock(mutex_);
  Goal* goal = active_locked();
  if (goal == nullptr) return tl::unexpected(std::string("no active goal to update"));
  goal->status = status;
  std::string id = goal->goal_id;
  if (status == GoalStatus::Paused) paused_at_.insert_or_assign(id, ++pauses_);
  if (auto written = persist_locked(); !written) return tl::unexpected(written.error());
  return id;
}

tl::expected<std::string, std::string> GoalStore::resume_last_paused() {
  std::lock_guard lock(mutex_);
  if (const Goal* active = active_locked()) return active->goal_id;
  Goal* latest = nullptr;
  std::uint64_t latest_pause = 0;
  // Ids grow with creation time, so without a pause of this process the last paused goal in id
  // order is the newest.
  for (auto& [id, goal] : goals_) {
    if (goal.status != GoalStatus::Paused) continue;
    const auto pause = paused_at_.find(id);
    const std::uint64_t at = pause == paused_at_.end() ? 0 : pause->second;
    if (latest == nullptr || at >= latest_pause) {
      latest = &goal;
      latest_pause = at;
    }
  }
  if (latest == nullptr) return tl::unexpected(std::string("no paused goal to resume"));
  // Only one goal may be active in the file.
  for (auto& [id, goal] : goals_) {
    if (goal.status == GoalStatus::Active) goal.status = GoalStatus::Blocked;
  }
  latest->status = GoalStatus::Active;
  std::string id = latest->goal_id;
  if (auto written = persist_locked(); !written) return tl::unexpected(written.error());
  return id;
}

tl::expected<std::string, std::string> GoalStore::set_budgets(
    const conversation::GoalBudgets& budgets) {
  std::lock_guard lock(mutex_);
  Goal* goal = active_locked();
  if (goal == nullptr) return tl::unexpected(std::string("no active goal to set budgets on"));
  goal->budgets = budgets;
  std::string id = goal->goal_id;
  if (auto written = persist_locked(); !written) return tl::unexpected(written.error());
  return id;
}

std::optional<std::string> GoalStore::account_turn(std::uint64_t tokens, std::uint64_t elapsed_ms) {
  std::lock_guard lock(mutex_);
  Goal* goal = active_locked();
  if (goal == nullptr) return std::nullopt;
  goal->turns_used = saturating_sum<std::uint32_t>(goal->turns_used, 1);
  goal->tokens_used = saturating_sum(goal->tokens_used, tokens);
  goal->wall_clock_ms = saturating_sum(goal->wall_clock_ms, elapsed_ms);
  const conversation::GoalBudgets& budgets = goal->budgets;
  std::optional<std::string> reason;
  if (budgets.turn_budget && goal->turns_used > *budgets.turn_budget) {
    reason = fmt::format("turn budget exceeded ({} > {})", goal->turns_used, *budgets.turn_budget);
  } else if (budgets.token_budget && goal->tokens_used > *budgets.token_budget) {
    reason =
        fmt::format("token budget exceeded ({} > {})", goal->tokens_used, *budgets.token_budget);
  } else if (budgets.wall_clock_budget_ms && goal->wall_clock_ms > *budgets.wall_clock_budget_ms) {
    reason = fmt::format("time budget exceeded ({}ms > {}ms)", goal->wall_clock_ms,
                         *budgets.wall_clock_budget_ms);
  }
  if (reason) goal->status = GoalStatus::Blocked;
  (void)persist_locked();
  return reason;
}

bool GoalStore::tool_visible(std::string_view tool_name) const {
  if (tool_name == "create_goal") return !active().has_value();
  if (tool_name == "get_goal" || tool_name == "update_goal" || tool_name == "set_goal_budget") {
    return active().has_value();
  }
  return true;
}

std::vector<Goal> GoalStore::goals() const {
  std::lock_guard lock(mutex_);
  std::vector<Goal> out;
  out.reserve(goals_.size());
  for (const auto& [id, goal] : goals_) out.push_back(goal);
  return out;
}

std::optional<std::filesystem::path> GoalStore::file() const {
  std::lock_guard lock(mutex_);
  return file_;
}

void GoalStore::set_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  file_ = std::move(path);
}

}  // namespace quorvel::agent_core
