/*
 * Registers background tasks and hands their bodies to the runtime. Every spawn path first
 * registers the task, giving it a unique id, its own output folder, a board entry and a stop flag,
 * plus a slot ticket when the task starts queued. It then packs a job together with the shared
 * board, runtime and launcher and asks the runtime to run it. When the runtime refuses, the task
 * ends as failed with a written reason and its notice. Queries and stop requests go straight to
 * the board, which the bodies update as they run.
 */
#include "agent_core/background/background_task_manager.h"

#include <algorithm>
#include <system_error>

#include "agent_core/background/background_runtime.h"
#include "agent_core/background/task_files.h"
#include "agent_core/background/task_slots.h"
#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace quorvel::agent_core {

namespace fs = std::filesystem;

namespace {

// Moves the additions into pairs sorted by name and then by value, so the job always gets the
// environment in one fixed order whatever the map's iteration order.
std::vector<std::pair<std::string, std::string>> sorted_environment(EnvironmentAdditions env) {
  std::vector<std::pair<std::string, std::string>> entries(std::make_move_iterator(env.begin()),
                                                           std::make_move_iterator(env.end()));
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

// Null arguments fall back to the process-wide runtime, the system launcher and the real clock;
// slots are installed before any task can register.
BackgroundTaskManager::BackgroundTaskManager(
    fs::path tasks_root, std::shared_ptr<BackgroundRuntime> runtime,
    std::shared_ptr<const platform::ProcessLauncher> launcher, platform::Clock* clock)
    : board_(std::make_shared<TaskBoard>(std::move(tasks_root))),
      runtime_(runtime ? std::move(runtime) : BackgroundRuntime::process_wide()),
      launcher_(launcher ? std::move(launcher) : platform::system_process_launcher()),
      clock_(clock != nullptr ? *clock : platform::real_clock()) {
  (void)platform::create_private_dirs(board_->tasks_root());
  board_->set_slots(std::make_shared<TaskSlots>(kDefaultMaxRunning));
}

std::shared_ptr<BackgroundTaskManager> BackgroundTaskManager::default_location() {
  return std::make_shared<BackgroundTaskManager>(default_tasks_root());
}

void BackgroundTaskManager::set_max_running(std::size_t limit) {
  // A fresh slot set replaces the old one instead of being resized: earlier tickets keep the set
  // they hold, and a null set means register_task takes no ticket at all.
  board_->set_slots(limit > 0 ? std::make_shared<TaskSlots>(limit) : nullptr);
}

TaskRunnerShared BackgroundTaskManager::shared() const {
  // Each body captures this bundle by value, so the board, runtime and launcher stay alive for as
  // long as any body runs, even after the manager is gone.
  return TaskRunnerShared{board_, runtime_, launcher_, kRetention};
}

BackgroundTaskManager::Registration BackgroundTaskManager::register_task(
    TaskKind kind, const std::string& label, std::string command, fs::path cwd, TaskStatus status) {
  std::string id;
  std::uint64_t number = 0;
  // A folder that is already there belongs to an earlier run or another program: its number is
  // skipped, so no task ever appends to another's output.
  for (;;) {
    // fetch_add gives concurrent registrations distinct numbers; only a Taken folder retries, so
    // another creation failure keeps the id. For example, if task-3 already exists, number 3 is
    // burnt and task-4 is tried.
    number = next_id_.fetch_add(1);
    id = kind == TaskKind::Subagent ? agent_task_id(label, number) : shell_task_id(number);
    if (create_task_dir(tasks_root(), id) != TaskDirCreation::Taken) break;
  }
  const fs::path dir = tasks_root() / id;
  BackgroundTask task;
  task.id = id;
  task.kind = kind;
  task.command = std::move(command);
  task.cwd = std::move(cwd);
  task.status = status;
  task.started_at = clock_.now();
  // The sequence is the id number, so numbers skipped above leave gaps in the sequence.
  task.sequence = number;
  task.stdout_path = dir / kTaskStdoutFile;
  task.stderr_path = dir / kTaskStderrFile;
  task.stop_signal = std::make_shared<platform::CancelFlag>();
  // The registration shares the board entry's stop flag; its slot stays empty unless the task is
  // queued.
  Registration registration{id, task.stop_signal, {}};
  board_->insert(std::move(task));
  // Adopted processes are running already and take no permit.
  if (status == TaskStatus::Queued) {
    // The slots are read once here, so a later set_max_running does not move this ticket to a new
    // set.
    registration.slot.slots = board_->slots();
    if (registration.slot.slots) registration.slot.ticket = registration.slot.slots->enqueue();
  }
  return registration;
}

void BackgroundTaskManager::fail_unstarted(const Registration& registration) {
  // The ticket is withdrawn first, so the body that never ran does not stay in the slot queue; the
  // status is then set and the reason written before the notice is queued.
  if (registration.slot.slots) registration.slot.slots->withdraw(registration.slot.ticket);
  const std::string& id = registration.id;
  board_->set_status(id, TaskStatus::Failed);
  capture_output(*board_, id, "spawn failed: no thread could be started for the task",
                 OutputStream::Stderr);
  board_->notify_finished(id);
}

std::string BackgroundTaskManager::spawn_shell(std::string command, fs::path cwd,
                                               EnvironmentAdditions env,
                                               std::optional<std::chrono::nanoseconds> time_limit) {
  // The command and cwd are copied into the board entry here, because the job takes the originals
  // next.
  auto registration = register_task(TaskKind::Shell, {}, command, cwd, TaskStatus::Queued);
  // The job sits behind a shared_ptr so the lambda stays copyable for std::function; the body
  // moves the job out of it when it runs.
  auto job = std::make_shared<ShellTaskJob>(ShellTaskJob{
      registration.id, std::move(command), std::move(cwd), sorted_environment(std::move(env)),
      time_limit, registration.stop_signal, registration.slot});
  if (!runtime_->spawn([shared = shared(), job] { run_shell_task(shared, std::move(*job)); })) {
    fail_unstarted(registration);
  }
  return registration.id;
}

std::string BackgroundTaskManager::spawn_shell_for_cron(
    std::string command, fs::path cwd, EnvironmentAdditions env,
    std::optional<std::chrono::nanoseconds> time_limit) {
  return spawn_shell(std::move(command), std::move(cwd), std::move(env), time_limit);
}

std::string BackgroundTaskManager::adopt_running(
    std::string command, fs::path cwd, platform::Process process,
    platform::LineReader stdout_reader, platform::LineReader stderr_reader, std::string stdout_text,
    std::string stderr_text, std::optional<std::chrono::nanoseconds> time_limit) {
  auto registration =
      register_task(TaskKind::Shell, {}, std::move(command), std::move(cwd), TaskStatus::Running);
  auto job = std::make_shared<AdoptedTaskJob>(AdoptedTaskJob{
      registration.id, std::move(process), std::move(stdout_reader), std::move(stderr_reader),
      std::move(stdout_text), std::move(stderr_text), time_limit, registration.stop_signal});
  // When no thread can take the process over, dropping the job kills its group.
  if (!runtime_->spawn([shared = shared(), job] { run_adopted_task(shared, std::move(*job)); })) {
    fail_unstarted(registration);
  }
  return registration.id;
}

std::string BackgroundTaskManager::spawn_agent(std::string label, SubagentRun run) {
  std::error_code error;
  // When the working folder cannot be read, the subagent's cwd is left empty rather than failing
  // the spawn.
  fs::path cwd = fs::current_path(error);
  if (error) cwd.clear();
  auto registration =
      register_task(TaskKind::Subagent, label, label, std::move(cwd), TaskStatus::Queued);
  auto job = std::make_shared<SubagentTaskJob>(
      SubagentTaskJob{registration.id, std::move(run), kSubagentTimeLimit, registration.stop_signal,
                      registration.slot});
  if (!runtime_->spawn([shared = shared(), job] { run_subagent_task(shared, std::move(*job)); })) {
    fail_unstarted(registration);
  }
  return registration.id;
}

std::size_t BackgroundTaskManager::running_count() const {
  return board_->active_subagents();
}

std::size_t BackgroundTaskManager::unfinished_count() const {
  return board_->unnotified_count();
}

std::size_t BackgroundTaskManager::pending_count() const {
  return board_->pending_count();
}

std::vector<std::string> BackgroundTaskManager::drain_notifications() {
  return board_->drain_notifications();
}

std::vector<std::string> BackgroundTaskManager::snapshot() const {
  return board_->snapshot();
}

bool BackgroundTaskManager::stop(const std::string& id) {
  return board_->stop(id);
}

std::optional<std::pair<fs::path, fs::path>> BackgroundTaskManager::output_paths(
    const std::string& id) const {
  return board_->output_paths(id);
}

std::optional<TaskStatus> BackgroundTaskManager::status(const std::string& id) const {
  return board_->status(id);
}

}  // namespace quorvel::agent_core
