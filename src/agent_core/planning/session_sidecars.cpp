#include "agent_core/planning/session_sidecars.h"

#include <system_error>

#include "agent_core/planning/active_skills_store.h"
#include "agent_core/planning/goal_store.h"
#include "agent_core/planning/todo_store.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::agent_core::session_sidecars {
namespace {

constexpr std::string_view kSessionSidecarsLog = "agent_core::session_sidecars";

// A failed load has set the file aside; when that rename failed too the file is still there,
// and binding a store to it would overwrite it with the next change.
bool path_is_clear(const std::filesystem::path& path) {
  // The error_code overload keeps a failed status call from throwing. Any failure other than
  // not-found reports a type other than not_found, so it counts as present. symlink_status does
  // not follow links, so a dangling link also counts as present.
  std::error_code error;
  const bool present =
      std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
  if (present) {
    platform::log_warn(kSessionSidecarsLog,
                       "keeping {} in memory only: its unreadable file is still there",
                       platform::display_path(path));
  }
  return !present;
}

}  // namespace

std::optional<SidecarPaths> paths_for(const std::filesystem::path& records_path) {
  // An empty path or a bare root has no folder for side files.
  if (records_path.empty() || records_path == records_path.root_path()) return std::nullopt;
  const std::filesystem::path folder = records_path.parent_path();
  const std::filesystem::path last = records_path.filename();
  std::string name;
  if (last.empty() || last == "." || last == "..") {
    name = "records.jsonl";
  } else {
    name = platform::lossy_utf8(last.native());
  }
  return SidecarPaths{folder / (name + ".todos.json"), folder / (name + ".goals.json"),
                      folder / (name + ".skills.json")};
}

void open(SessionStores& stores, const std::filesystem::path& records_path) {
  const auto paths = paths_for(records_path);
  if (!paths) return;

  if (auto todos = TodoStore::load(paths->todos)) {
    stores.todos = std::move(*todos);
  } else {
    if (!stores.todos) stores.todos = std::make_shared<TodoStore>();
    if (path_is_clear(paths->todos)) stores.todos->set_file(paths->todos);
  }

  if (auto goals = GoalStore::load(paths->goals)) {
    stores.goals = std::move(*goals);
  } else {
    // A failed goal load always gets a fresh empty store, dropping the previous goal handle.
    auto fresh = std::make_shared<GoalStore>();
    if (path_is_clear(paths->goals)) fresh->set_file(paths->goals);
    stores.goals = std::move(fresh);
  }

  conversation::ActiveSkills skills;
  if (auto loaded = conversation::ActiveSkills::load(paths->skills)) {
    skills = std::move(*loaded);
  } else if (path_is_clear(paths->skills)) {
    skills.path = paths->skills;
  }
  // Reloaded in place: the skill tool, registered before the session is known, holds this store.
  if (stores.skills) {
    stores.skills->reset(std::move(skills));
  } else {
    stores.skills = std::make_shared<ActiveSkillsStore>(std::move(skills));
  }
}

}  // namespace quorvel::agent_core::session_sidecars
