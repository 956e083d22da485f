/*
 * Provides the on-disk side of background tasks on POSIX: task ids, the tasks root and the
 * per-task folders. create_task_dir makes a folder exclusively and writes an owner file naming the
 * current process. remove_stale_task_dirs later reads that file, together with the newest change
 * time of the folder and its entries, to decide whether a folder from an earlier run may go, and
 * every removal passes the checks in remove_task_dir. The completion notice text and the line
 * splitter used when capturing output live here too.
 */
#include "agent_core/background/task_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "agent_core/context/cdata_section.h"
#include "platform/files.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"

namespace quorvel::agent_core {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as absent, so a relative XDG_CONFIG_HOME falls
// through to HOME.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> account_home() {
  const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the size is unknown, and 16384 bytes is used then; a zero return with a
  // null result means there is no entry for this user, which also yields nothing.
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
  // Unlike XDG_CONFIG_HOME, HOME is taken as given, relative or not, as long as it is not empty.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config" / "quorvel";
  }
  if (auto home = account_home()) return *home / ".config" / "quorvel";
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) return fs::path("quorvel");
  return cwd / "quorvel";
}

bool is_task_folder_name(const fs::path& dir) {
  const std::string name = dir.filename().string();
  // The two prefixes match the ids that shell_task_id and agent_task_id produce, so only such
  // folders are ever swept or removed.
  return name.starts_with("task-") || name.starts_with("agent-");
}

// Written once, right after the folder is made; a failure leaves the folder ownerless, which
// only makes it removable a week after its last change.
void record_owner(const fs::path& dir) {
  const auto self = platform::current_process_identity();
  if (!self) return;
  const fs::path file = dir / kTaskOwnerFile;
  platform::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  (void)platform::write_whole(fd.get(), platform::identity_text(*self) + "\n");
}

std::optional<platform::ProcessIdentity> read_owner(const fs::path& dir) {
  platform::UniqueFd fd(
      ::open((dir / kTaskOwnerFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  char buffer[256];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  // There is a single read: an empty file, an error, or a read that fills all 256 bytes (taken as
  // too long) gives no owner.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return platform::parse_identity_text(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// When anything in the folder last changed: the folder itself (files made or removed) and each
// entry in it (output appended), links not followed.
std::optional<fs::file_time_type> last_change(const fs::path& dir) {
  std::error_code error;
  auto newest = fs::last_write_time(dir, error);
  if (error) return std::nullopt;
  // Iteration errors end the loop but keep the newest time found so far.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    // lstat reports a link's own time, not its target's; entries it cannot stat are skipped.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    // st_mtim is converted through the system clock into the filesystem clock so it can be
    // compared with the folder's own time.
    const auto when = fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                              std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    newest = std::max(newest, std::chrono::time_point_cast<fs::file_time_type::duration>(when));
  }
  return newest;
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
  // Other characters pass unchanged: label "fix tests" with number 3 gives agent-fix-tests-3.
  return fmt::format("agent-{}-{}", slug, number);
}

fs::path default_tasks_root() {
  return application_folder() / "tasks";
}

TaskDirCreation create_task_dir(const fs::path& tasks_root, const std::string& id) {
  const fs::path dir = tasks_root / id;
  auto made = [&] {
    // The first mkdir does not create the root; only ENOENT, a missing parent, leads to
    // create_private_dirs and one retry.
    if (::mkdir(dir.c_str(), 0700) == 0) return TaskDirCreation::Created;
    // EEXIST counts as Taken even when the existing entry is a file rather than a folder.
    if (errno == EEXIST) return TaskDirCreation::Taken;
    if (errno != ENOENT) return TaskDirCreation::Failed;
    if (!platform::create_private_dirs(tasks_root)) return TaskDirCreation::Failed;
    if (::mkdir(dir.c_str(), 0700) == 0) return TaskDirCreation::Created;
    return errno == EEXIST ? TaskDirCreation::Taken : TaskDirCreation::Failed;
  }();
  // The owner is written only for a folder this call created, so an owner file in a taken folder
  // is never touched.
  if (made == TaskDirCreation::Created) record_owner(dir);
  return made;
}

void remove_task_dir(const fs::path& tasks_root, const fs::path& dir) {
  // The parent must equal tasks_root as a path, so a nested path such as tasks_root/a/task-1 is
  // refused.
  if (dir.empty() || dir.parent_path() != tasks_root || !is_task_folder_name(dir)) return;
  std::error_code ignored;
  // remove_all does not follow symbolic links, so nothing outside the folder can be reached.
  fs::remove_all(dir, ignored);
}

std::size_t remove_stale_task_dirs(const fs::path& tasks_root, fs::file_time_type now,
                                   std::chrono::seconds max_age) {
  std::error_code error;
  fs::directory_iterator entries(tasks_root, error);
  if (error) return 0;
  std::vector<fs::path> stale;
  // Removal waits until the scan ends, so deleting entries never disturbs the directory iterator;
  // an increment error stops the scan.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& dir = it->path();
    // is_directory follows links, so the separate is_symlink check keeps a link to a directory
    // out.
    if (!is_task_folder_name(dir) || !it->is_directory(error) || it->is_symlink(error)) continue;
    const auto changed = last_change(dir);
    // A folder whose change time cannot be read, or that changed less than max_age ago, is kept:
    // with the default week, a folder last touched six days ago stays.
    if (!changed || now - *changed < max_age) continue;
    // A readable owner that is still running keeps the folder; a missing or unreadable owner does
    // not.
    if (const auto owner = read_owner(dir); owner && platform::is_running(*owner)) continue;
    stale.push_back(dir);
  }
  for (const fs::path& dir : stale) remove_task_dir(tasks_root, dir);
  return stale.size();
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
  // Only the command goes through cdata_section; the id and status name are placed into the title
  // as they are.
  return fmt::format(
      "<notification category=\"task\" source_kind=\"background_task\" severity=\"{}\" "
      "title=\"Background task {} {}\"><body>{}</body></notification>",
      notice_severity(status), id, task_status_name(status), cdata_section(command));
}

std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only one carriage return directly before a line feed is dropped. Example: text "a", CR, LF,
    // LF, "b" gives "a", "" and "b".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The lines are views into text, so the caller's buffer must outlive the result.
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace quorvel::agent_core
