#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace quorvel::agent_core {

class TodoStore;
class GoalStore;
class ActiveSkillsStore;

namespace session_sidecars {

// The side files of one records file: its whole name with ".todos.json", ".goals.json" and
// ".skills.json" appended, in its folder.
struct SidecarPaths {
  std::filesystem::path todos;
  std::filesystem::path goals;
  std::filesystem::path skills;
};

// None for a path without a parent folder (a root or an empty path). A last component that is
// not a name ("..") counts as "records.jsonl"; a bare file name lies in the current folder.
[[nodiscard]] std::optional<SidecarPaths> paths_for(const std::filesystem::path& records_path);

// The stores that a session binds to its side files; the agent holds the handles.
struct SessionStores {
  std::shared_ptr<TodoStore> todos;
  std::shared_ptr<GoalStore> goals;
  std::shared_ptr<ActiveSkillsStore> skills;
};

// Loads the three side files of `records_path` into fresh todo and goal handles bound to them,
// and into the active-skills store in place (a fresh one when there is none). Nothing is
// reported: a missing or unusable goals or skills file gives an empty store bound to its path,
// and an unusable todos file leaves the current todo store (made if null) bound to its path.
// Unusable files have been set aside by the loaders before anything can overwrite them. The
// caller also gives its conversation context the records path; that is not done here.
void open(SessionStores& stores, const std::filesystem::path& records_path);

}  // namespace session_sidecars
}  // namespace quorvel::agent_core
