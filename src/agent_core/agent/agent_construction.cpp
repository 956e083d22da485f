/*
 * Builds a fresh agent, and provides the two builders that replace its scheduling stores. The
 * constructor fills the shared registry with the built-in tools and a select_tools tool. That tool
 * holds the registry and a selection state, and the tool context receives the same state, so
 * loading a tool and tracking its announcement use one object. The cron store is created on the
 * background manager that the tool context keeps. with_background_limit rebuilds both, which is
 * why it must precede with_cron_store.
 */
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent_core/agent/agent.h"
#include "agent_core/agent/builtin_tools.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/context/tool_selection_state.h"
#include "agent_core/planning/active_skills_store.h"
#include "agent_core/planning/cron_store.h"
#include "agent_core/planning/goal_store.h"
#include "agent_core/planning/select_tools_tool.h"
#include "agent_core/planning/todo_store.h"
#include "agent_core/profiles/profile_registry.h"
#include "platform/files.h"
#include "platform/log.h"

namespace quorvel::agent_core {

Agent::Agent(std::filesystem::path working_dir, std::string system_prompt,
             std::uint64_t context_window)
    : conversation(std::move(system_prompt), context_window),
      tool_registry(std::make_shared<LockedToolRegistry>()),
      plan_mode(std::make_shared<std::atomic<bool>>(false)),
      active_skills(std::make_shared<ActiveSkillsStore>()) {
  tool_registry->with([profiles = ProfileRegistry::builtin()](ToolRegistry& registry) {
    register_builtin_tools(registry, profiles);
  });

  auto selection = std::make_shared<ToolSelectionState>();
  // select_tools is registered after the built-ins, in its own lock. It shares `selection` with
  // tool_context.tool_selection, which is why the shared pointer is captured by reference and
  // moved into the context only further down.
  tool_registry->with([this, &selection](ToolRegistry& registry) {
    registry.register_tool(std::make_shared<SelectToolsTool>(tool_registry, selection));
  });

  permission_policy =
      permissions::PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
  // The policy gets the same flag object that the agent and the tool context hold, so a single
  // store reaches all three.
  permission_policy->set_plan_mode_flag(plan_mode);

  auto background = BackgroundTaskManager::default_location();
  tool_context.working_dir = std::move(working_dir);
  tool_context.todos = std::make_shared<TodoStore>();
  tool_context.plan_mode = plan_mode;
  // The cron store is built on `background` before that handle is moved into the context, so both
  // refer to the same manager.
  tool_context.cron = std::make_shared<CronStore>(background);
  tool_context.background = std::move(background);
  tool_context.goals = std::make_shared<GoalStore>();
  tool_context.tool_selection = std::move(selection);
  tool_context.permission_mode = PermissionMode::Default;
}

Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

Agent Agent::with_cron_store(const std::filesystem::path& path) && {
  // Jobs of other projects share the file; this process runs those of its own project only.
  std::vector<std::filesystem::path> project{tool_context.working_dir};
  project.insert(project.end(), tool_context.allowed_dirs.begin(), tool_context.allowed_dirs.end());
  auto loaded = CronStore::load(tool_context.background, path, project);
  if (loaded) {
    tool_context.cron = std::shared_ptr<CronStore>(std::move(*loaded));
    return std::move(*this);
  }
  auto store = std::make_shared<CronStore>(tool_context.background);
  store->set_project(std::move(project));
  // The loader moves a file it cannot read out of the way. Should one still be there, the first
  // new job would replace the stored ones, so the empty store is bound only to a free path.
  std::error_code ec;
  // symlink_status sees a dangling link or any other entry at the path as well. An error other
  // than not_found also counts as still there.
  const bool still_there =
      std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  // set_aside runs only when something is still at the path. If it fails, the store gets no file,
  // so new jobs live in memory only.
  if (!still_there || platform::set_aside(path, loaded.error())) {
    store->set_file(path);
  } else {
    platform::log_warn(kAgentLogTarget, "cron jobs will not be saved: {} could not be set aside",
                       platform::display_path(path));
  }
  tool_context.cron = std::move(store);
  return std::move(*this);
}

Agent Agent::with_background_limit(std::size_t limit) && {
  // Only the tasks root carries over. The new manager starts with the new limit, and the previous
  // cron store is replaced by an in-memory one.
  auto background = std::make_shared<BackgroundTaskManager>(tool_context.background->tasks_root());
  background->set_max_running(limit);
  tool_context.cron = std::make_shared<CronStore>(background);
  tool_context.background = std::move(background);
  return std::move(*this);
}

}  // namespace quorvel::agent_core
