#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "conversation/goal_record.h"

namespace quorvel::platform {
class Clock;
}

namespace quorvel::agent_core {

// The goals of one agent, with their usage counters and budgets. Shared by the goal tools, the
// run loop, the turn loop's tool filter and the front end; every operation takes the store's
// lock for its whole length, file write included, so writes never interleave. Goals are never
// removed. Without a file the store lives in memory only.
//
// Several runs may share a session, and with it the goals file: every change takes the file's
// lock (`<file>.lock`), reads the file again, makes the change on what it holds (goals only this
// process knows stay) and writes it back, so a goal or a turn of another run is never lost. A
// file that cannot be read then is not written over; the change is kept in memory and reported.
class GoalStore {
 public:
  // An empty store without a file; creation times come from `clock` (the real one by default).
  GoalStore();
  explicit GoalStore(platform::Clock& clock);
  GoalStore(const GoalStore&) = delete;
  GoalStore& operator=(const GoalStore&) = delete;

  // The store of the goals file at `path`, bound to it. Errors: "failed to read goals file: {}"
  // (a missing file included) and "invalid goals file: {}". A file that exists but cannot be
  // loaded is set aside first, so that binding a fresh store to the path never overwrites it; a
  // folder, FIFO or device is told to the user and left as it is.
  [[nodiscard]] static tl::expected<std::unique_ptr<GoalStore>, std::string> load(
      const std::filesystem::path& path);
  [[nodiscard]] static tl::expected<std::unique_ptr<GoalStore>, std::string> load(
      const std::filesystem::path& path, platform::Clock& clock);

  // Writes the whole store, merged with what its file holds now, to the file, or does nothing
  // without one.
  [[nodiscard]] tl::expected<void, std::string> persist();

  // The first active goal, if any.
  [[nodiscard]] std::optional<conversation::Goal> active() const;

  // A new active goal; its id. With `replace` every active goal becomes blocked first, without it
  // an active goal is an error. A failed write is reported, with the change kept in memory.
  [[nodiscard]] tl::expected<std::string, std::string> create(
      std::string objective, std::optional<std::string> completion_criterion, bool replace);

  // Changes the active goal; its id, "no active goal to update" or a write error.
  [[nodiscard]] tl::expected<std::string, std::string> set_status(conversation::GoalStatus status);

  // Makes the goal paused most recently active again (this process's pauses first, else the
  // newest paused goal of the store) and gives its id. With a goal active already, that goal's id
  // and nothing changes; with none paused, "no paused goal to resume". A failed write is
  // reported, with the change kept in memory.
  [[nodiscard]] tl::expected<std::string, std::string> resume_last_paused();

  // Replaces all three budgets of the active goal; its id, "no active goal to set budgets on" or
  // a write error.
  [[nodiscard]] tl::expected<std::string, std::string> set_budgets(
      const conversation::GoalBudgets& budgets);

  // Charges the active goal with one turn, `tokens` and `elapsed_ms` (saturating sums). When a
  // budget is now exceeded the goal is blocked and the reason returned ("turn budget exceeded
  // (4 > 3)"). A failed write is not reported.
  std::optional<std::string> account_turn(std::uint64_t tokens, std::uint64_t elapsed_ms);

  // create_goal only while no goal is active; get_goal, update_goal and set_goal_budget only
  // while one is; every other tool always.
  [[nodiscard]] bool tool_visible(std::string_view tool_name) const;

  // Sets the goals that are active now aside for this process: they keep their status, in the
  // file too, but are not this store's active goal, so nothing pursues them and the goal tools
  // act as if there were none. A run that starts over on an earlier session's records uses this,
  // so that only a resume brings the earlier goal back. A goal created afterwards blocks them,
  // as it would an active goal, so that the file never holds two.
  void hold_active();

  // Every goal, in the store's order.
  [[nodiscard]] std::vector<conversation::Goal> goals() const;
  [[nodiscard]] std::optional<std::filesystem::path> file() const;
  // Binds the store to `path` (or unbinds it) without writing.
  void set_file(std::optional<std::filesystem::path> path);

 private:
  conversation::Goal* active_locked();
  [[nodiscard]] const conversation::Goal* active_locked() const;
  // With the file's lock held.
  [[nodiscard]] tl::expected<void, std::string> write_locked() const;
  // Runs `change` (which gives whether the goals changed) on the goals as the file holds them now,
  // under the file's lock, and writes them back when they changed.
  [[nodiscard]] tl::expected<void, std::string> update_locked(const std::function<bool()>& change);

  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  // Ordered by id, and ids are ULIDs, so walks meet goals in the order they were made.
  std::map<std::string, conversation::Goal> goals_;
  // Ids of goals set aside by hold_active.
  std::set<std::string> held_;
  // When each goal was last paused by this process, on a counter; the goals file keeps no time.
  std::map<std::string, std::uint64_t> paused_at_;
  std::uint64_t pauses_ = 0;
};

}  // namespace quorvel::agent_core
