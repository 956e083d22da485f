#include "agent_core/background/task_files.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/files.h"

namespace quorvel::agent_core {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> account_home() {
  const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

fs::path application_folder() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config / "quorvel";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config" / "quorvel";
  }
  if (auto home = account_home()) return *home / ".config" / "quorvel";
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) return fs::path("quorvel");
  return cwd / "quorvel";
}

}  // namespace

std::string shell_task_id(std::uint64_t number) {
  return fmt::format("task-{}", number);
}

std::string agent_task_id(std::string_view label, std::uint64_t number) {
  std::string slug(label);
  for (char& c : slug) {
    if (c == ' ' || c == '/' || c == '\\' || c == '\0') c = '-';
  }
  return fmt::format("agent-{}-{}", slug, number);
}

fs::path default_tasks_root() {
  return application_folder() / "tasks";
}

TaskDirCreation create_task_dir(const fs::path& tasks_root, const std::string& id) {
  const fs::path dir = tasks_root / id;
  if (::mkdir(dir.c_str(), 0700) == 0) return TaskDirCreation::Created;
  if (errno == EEXIST) return TaskDirCreation::Taken;
  if (errno != ENOENT) return TaskDirCreation::Failed;
  if (!platform::create_private_dirs(tasks_root)) return TaskDirCreation::Failed;
  if (::mkdir(dir.c_str(), 0700) == 0) return TaskDirCreation::Created;
  return errno == EEXIST ? TaskDirCreation::Taken : TaskDirCreation::Failed;
}

void remove_task_dir(const fs::path& tasks_root, const fs::path& dir) {
  if (dir.empty() || dir.parent_path() != tasks_root) return;
  const std::string name = dir.filename().string();
  if (!name.starts_with("task-") && !name.starts_with("agent-")) return;
  std::error_code ignored;
  // remove_all does not follow symbolic links, so nothing outside the folder can be reached.
  fs::remove_all(dir, ignored);
}

std::string_view notice_severity(TaskStatus status) {
  switch (status) {
    case TaskStatus::Failed:
      return "error";
    case TaskStatus::Stopped:
      return "warning";
    default:
      return "info";
  }
}

std::string completion_notice(std::string_view id, TaskStatus status, std::string_view command) {
  return fmt::format(
      "<notification category=\"task\" source_kind=\"background_task\" severity=\"{}\" "
      "title=\"Background task {} {}\"><body><![CDATA[{}]]></body></notification>",
      notice_severity(status), id, task_status_name(status), command);
}

std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace quorvel::agent_core
