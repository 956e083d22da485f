#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/background/background_task.h"

namespace quorvel::agent_core {

// Captured lines of one task over both streams, each counted with its line feed.
inline constexpr std::uint64_t kTaskOutputCap = 16 * 1024 * 1024;
inline constexpr std::string_view kTaskTruncatedMarker = "[Output truncated after 16 MiB]";
inline constexpr std::string_view kTaskStdoutFile = "stdout.txt";
inline constexpr std::string_view kTaskStderrFile = "stderr.txt";

// "task-{}" for shell commands, cron commands and adopted foreground commands.
[[nodiscard]] std::string shell_task_id(std::uint64_t number);

// "agent-{}-{}": the label with every space, "/" and "\" turned into "-" (so a label can never
// reach outside its own folder), then the number. A NUL byte becomes "-" as well: the system
// would cut the folder name there and the id would name a different folder.
[[nodiscard]] std::string agent_task_id(std::string_view label, std::uint64_t number);

// The application folder's "tasks": `$XDG_CONFIG_HOME/quorvel` when that is absolute, else
// `$HOME/.config/quorvel`, else the account home's `.config/quorvel`; when no home is known,
// "quorvel" in the current directory, and the relative "quorvel" when even that is unreadable.
[[nodiscard]] std::filesystem::path default_tasks_root();

enum class TaskDirCreation : std::uint8_t {
  Created,
  // Something of that name is already there: an earlier run's task, or another process's.
  Taken,
  // Any other failure; the task is registered all the same and its writes fail later.
  Failed,
};

// The file in a task folder that names the process that made the folder.
inline constexpr std::string_view kTaskOwnerFile = "owner";

// Creates the task folder (mode 0700) exclusively, making `tasks_root` first when missing, so a
// new task never writes into a folder that another task or program run owns. The folder records
// this process as its owner, so a later start can tell whether the task may still be running.
[[nodiscard]] TaskDirCreation create_task_dir(const std::filesystem::path& tasks_root,
                                              const std::string& id);

// Task folders of earlier runs would pile up, and each one keeps its number taken. At start,
// the folders below `tasks_root` in which nothing changed for `max_age` and whose owner process
// no longer runs are removed (a folder without a readable owner counts as ownerless); a quiet
// task of a live process keeps its folder and so its number. Failures are ignored. Gives the
// number of folders removed.
inline constexpr std::chrono::hours kStaleTaskAge{7 * 24};
std::size_t remove_stale_task_dirs(const std::filesystem::path& tasks_root,
                                   std::filesystem::file_time_type now,
                                   std::chrono::seconds max_age = kStaleTaskAge);

// Deletes one pruned task's folder with everything in it, ignoring every failure. Refuses
// anything that is not a direct child of `tasks_root` named after a task id.
void remove_task_dir(const std::filesystem::path& tasks_root, const std::filesystem::path& dir);

// "error" for failed, "warning" for stopped, "info" for the rest.
[[nodiscard]] std::string_view notice_severity(TaskStatus status);

// The text the model reads when a task ends, the command in a CDATA section it cannot close.
[[nodiscard]] std::string completion_notice(std::string_view id, TaskStatus status,
                                            std::string_view command);

// Lines of captured text: "\n" ends a line and one "\r" right before it is dropped; a final
// "\n" starts no empty line; a last piece without "\n" is a line; empty text has no lines.
[[nodiscard]] std::vector<std::string_view> split_output_lines(std::string_view text);

}  // namespace quorvel::agent_core
