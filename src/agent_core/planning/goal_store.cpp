#include "agent_core/planning/goal_store.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <utility>

#include "agent_core/planning/store_file_text.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/ulid.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

using conversation::Goal;
using conversation::GoalStatus;

// 16 << 20 is 16,777,216 bytes; every read of the goals file passes this as its size limit.
constexpr std::size_t kMaxGoalsFileBytes = std::size_t{16} << 20;

template <class T>
T saturating_sum(T a, T b) {
  // Checking a > max - b before adding keeps unsigned sums from wrapping: for uint32 with a =
  // 4294967295 and b = 1, max - b = 4294967294 < a, so the result stays at max instead of 0.
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

std::string new_goal_id() {
  std::string ulid = platform::new_ulid();
  // The cast to unsigned char keeps std::tolower defined for any char. ULID letters sort after
  // digits in either case, so lowercase ids keep the time order that goals_ relies on.
  for (char& c : ulid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "goal-" + ulid;
}

std::filesystem::path goals_lock_path(const std::filesystem::path& file) {
  std::filesystem::path lock = file;
  // += appends to the whole file name, so "goals.json" locks "goals.json.lock" and no extension is
  // replaced.
  lock += ".lock";
  return lock;
}

tl::expected<void, std::string> make_goals_folder(const std::filesystem::path& file) {
  // A bare file name lives in the current folder, so there is nothing to create.
  if (!file.has_parent_path()) return {};
  if (auto made = platform::create_private_dirs(file.parent_path()); !made) {
    return tl::unexpected(
        fmt::format("failed to create goals directory: {}", planning_files::os_text(made.error())));
  }
  return {};
}

// The goals the file holds now, for a change made under its lock: none for a missing file. A
// file that cannot be parsed is set aside and counts as none; one that cannot be read is an
// error, and nothing may then be written over it.
tl::expected<std::vector<Goal>, std::string> read_goals_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path, kMaxGoalsFileBytes);
  if (!text) {
    // No file yet: the merge adds nothing, and the write that follows creates the file.
    if (text.error().code == ENOENT) return std::vector<Goal>{};
    return tl::unexpected(
        fmt::format("failed to read goals file: {}", planning_files::os_text(text.error())));
  }
  std::string why;
  if (!platform::is_valid_utf8(*text)) {
    why = "failed to read goals file: stream did not contain valid UTF-8";
  } else if (auto goals = conversation::goal_store::parse_goals(*text)) {
    return std::move(*goals);
  } else {
    why = fmt::format("invalid goals file: {}", goals.error().text());
  }
  // If the file could not be moved aside it is still at the path, and the error stops
  // update_locked from writing over it. Once it has been moved, the goals in memory become the new
  // file.
  if (!platform::set_aside(path, why)) return tl::unexpected(std::move(why));
  return std::vector<Goal>{};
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
    // Something that is not a regular file is left in place, so the path stays unusable and is
    // reported instead.
    if (text.error().not_regular) {
      platform::notify_not_regular_store(path);
    } else if (text.error().code != ENOENT && text.error().code != ENOTDIR) {
      platform::set_aside(path, why);
    }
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
  // With a duplicate id in the file, the later entry wins.
  for (Goal& goal : *goals) {
    std::string id = goal.goal_id;
    store->goals_.insert_or_assign(std::move(id), std::move(goal));
  }
  // The path is bound only after the file parsed, so a failed load never leaves a store bound to a
  // bad file.
  store->file_ = path;
  return store;
}

tl::expected<void, std::string> GoalStore::persist() {
  std::lock_guard lock(mutex_);
  // The lambda always reports a change, so persist becomes merge-then-write: goals only memory
  // knows are saved and the file's newer state is taken in.
  return update_locked([] { return true; });
}

tl::expected<void, std::string> GoalStore::write_locked() const {
  std::vector<Goal> goals;
  goals.reserve(goals_.size());
  for (const auto& [id, goal] : goals_) goals.push_back(goal);
  const std::string text = conversation::goal_store::write_goals_pretty(goals);
  if (auto written = platform::write_file_atomic(*file_, text); !written) {
    const std::string why = planning_files::os_text(written.error());
    // not_created separates a file that could not be made from one that could not be written.
    if (written.error().not_created) {
      return tl::unexpected(fmt::format("failed to create goals file: {}", why));
    }
    return tl::unexpected(fmt::format("failed to write goals file: {}", why));
  }
  return {};
}

tl::expected<void, std::string> GoalStore::update_locked(const std::function<bool()>& change) {
  // An unbound store applies the change and reports success.
  if (!file_) {
    (void)change();
    return {};
  }
  // The change is made in memory whatever becomes of the file, as a failed write keeps it.
  auto in_memory_only = [&](std::string why) -> tl::expected<void, std::string> {
    (void)change();
    return tl::unexpected(std::move(why));
  };
  if (auto made = make_goals_folder(*file_); !made) return in_memory_only(made.error());
  // The lock lives in `held` until the function returns, so the read, the merge and write_locked
  // all run under it, and no other process can write between this read and this write.
  auto held = platform::FileLock::acquire(goals_lock_path(*file_));
  if (!held) {
    return in_memory_only(
        fmt::format("failed to lock goals file: {}", planning_files::os_text(held.error())));
  }
  auto stored = read_goals_file(*file_);
  if (!stored) return in_memory_only(std::move(stored.error()));
  // Other runs of the session may have changed the file since this one read it: what it holds
  // now wins, and goals only this process knows (never saved, or in a file set aside) stay.
  for (Goal& goal : *stored) {
    std::string id = goal.goal_id;
    // A goal that the file and memory share takes the file's copy, counters included, while goals
    // only in memory are kept.
    goals_.insert_or_assign(std::move(id), std::move(goal));
  }
  // A lambda that refuses, such as one finding no active goal, skips the write and returns
  // success. The refusal travels in the caller's result.
  if (!change()) return {};
  return write_locked();
}

Goal* GoalStore::active_locked() {
  // This overload reuses the const search and casts the pointer back, since the caller holds the
  // store non-const.
  return const_cast<Goal*>(std::as_const(*this).active_locked());
}

const Goal* GoalStore::active_locked() const {
  for (const auto& [id, goal] : goals_) {
    // Goals are walked in id order, so this gives the oldest active goal that is not held.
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
  // This neither reads nor merges the file, so only active goals already in memory are held.
  for (const auto& [id, goal] : goals_) {
    if (goal.status == GoalStatus::Active) held_.insert(id);
  }
}

tl::expected<std::string, std::string> GoalStore::create(
    std::string objective, std::optional<std::string> completion_criterion, bool replace) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.now());
  tl::expected<std::string, std::string> result;
  auto done = update_locked([&] {
    // The check runs after the merge, so a goal that another run has activated meanwhile counts.
    if (!replace && active_locked() != nullptr) {
      result = tl::unexpected(
          std::string("an active goal already exists; set replace=true to overwrite it"));
      return false;
    }
    for (auto& [id, goal] : goals_) {
      // A held goal is active only in the file; the new goal replaces it there.
      if (goal.status == GoalStatus::Active && (replace || held_.contains(id))) {
        goal.status = GoalStatus::Blocked;
      }
    }
    Goal goal;
    goal.goal_id = new_goal_id();
    goal.objective = std::move(objective);
    goal.completion_criterion = std::move(completion_criterion);
    goal.status = GoalStatus::Active;
    goal.created_at = platform::UtcTime{now.time_since_epoch()};
    goal.started_at = goal.created_at;
    result = goal.goal_id;
    std::string id = goal.goal_id;
    goals_.insert_or_assign(std::move(id), std::move(goal));
    return true;
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  return result;
}

tl::expected<std::string, std::string> GoalStore::set_status(GoalStatus status) {
  std::lock_guard lock(mutex_);
  tl::expected<std::string, std::string> result;
  auto done = update_locked([&] {
    Goal* goal = active_locked();
    if (goal == nullptr) {
      result = tl::unexpected(std::string("no active goal to update"));
      return false;
    }
    goal->status = status;
    result = goal->goal_id;
    // ++pauses_ numbers this process's pauses 1, 2, 3, ..., so a later pause gets a larger number
    // than an earlier one.
    if (status == GoalStatus::Paused) paused_at_.insert_or_assign(goal->goal_id, ++pauses_);
    return true;
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  return result;
}

tl::expected<std::string, std::string> GoalStore::resume_last_paused() {
  std::lock_guard lock(mutex_);
  tl::expected<std::string, std::string> result;
  auto done = update_locked([&] {
    if (const Goal* active = active_locked()) {
      result = active->goal_id;
      return false;
    }
    Goal* latest = nullptr;
    std::uint64_t latest_pause = 0;
    // Ids grow with creation time, so without a pause of this process the last paused goal in
    // id order is the newest.
    for (auto& [id, goal] : goals_) {
      if (goal.status != GoalStatus::Paused) continue;
      const auto pause = paused_at_.find(id);
      const std::uint64_t at = pause == paused_at_.end() ? 0 : pause->second;
      // With >=, goals that this process never paused (all 0) go to the last in id order, and any
      // pause made here beats them. Example: A at 0, B at 2 and C at 1 give A, then B (2 >= 0),
      // and C is skipped (1 < 2), so B is resumed.
      if (latest == nullptr || at >= latest_pause) {
        latest = &goal;
        latest_pause = at;
      }
    }
    if (latest == nullptr) {
      result = tl::unexpected(std::string("no paused goal to resume"));
      return false;
    }
    // Only one goal may be active in the file.
    for (auto& [id, goal] : goals_) {
      // Only held goals can still be Active at this point; blocking them keeps the file from
      // holding two active goals.
      if (goal.status == GoalStatus::Active) goal.status = GoalStatus::Blocked;
    }
    latest->status = GoalStatus::Active;
    result = latest->goal_id;
    return true;
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  return result;
}

tl::expected<std::string, std::string> GoalStore::set_budgets(
    const conversation::GoalBudgets& budgets) {
  std::lock_guard lock(mutex_);
  tl::expected<std::string, std::string> result;
  auto done = update_locked([&] {
    Goal* goal = active_locked();
    if (goal == nullptr) {
      result = tl::unexpected(std::string("no active goal to set budgets on"));
      return false;
    }
    goal->budgets = budgets;
    result = goal->goal_id;
    return true;
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  return result;
}

std::optional<std::string> GoalStore::account_turn(std::uint64_t tokens, std::uint64_t elapsed_ms) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> reason;
  // A turn of a run that pursues no goal charges none, and leaves the file (and its lock) alone.
  if (active_locked() == nullptr) return reason;
  // The turn is added to what the file holds now, so turns of other runs of the session count.
  (void)update_locked([&] {
    Goal* goal = active_locked();
    if (goal == nullptr) return false;
    goal->turns_used = saturating_sum<std::uint32_t>(goal->turns_used, 1);
    goal->tokens_used = saturating_sum(goal->tokens_used, tokens);
    goal->wall_clock_ms = saturating_sum(goal->wall_clock_ms, elapsed_ms);
    const conversation::GoalBudgets& budgets = goal->budgets;
    // Budgets are checked in the order turns, tokens, time, and only the first one exceeded is
    // reported. The test is strict: with a turn budget of 3, the fourth turn gives "turn budget
    // exceeded (4 > 3)" and blocks the goal.
    if (budgets.turn_budget && goal->turns_used > *budgets.turn_budget) {
      reason =
          fmt::format("turn budget exceeded ({} > {})", goal->turns_used, *budgets.turn_budget);
    } else if (budgets.token_budget && goal->tokens_used > *budgets.token_budget) {
      reason =
          fmt::format("token budget exceeded ({} > {})", goal->tokens_used, *budgets.token_budget);
    } else if (budgets.wall_clock_budget_ms &&
               goal->wall_clock_ms > *budgets.wall_clock_budget_ms) {
      reason = fmt::format("time budget exceeded ({}ms > {}ms)", goal->wall_clock_ms,
                           *budgets.wall_clock_budget_ms);
    }
    if (reason) goal->status = GoalStatus::Blocked;
    return true;
  });
  return reason;
}

bool GoalStore::tool_visible(std::string_view tool_name) const {
  // Each call of active() takes the lock on its own, so the answer may be out of date by the time
  // a tool runs.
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
  // Binding neither reads nor writes; the next change merges with whatever the new path holds.
  file_ = std::move(path);
}

}  // namespace quorvel::agent_core
