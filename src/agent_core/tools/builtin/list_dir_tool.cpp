/*
 * Serves list_dir. call resolves the path, sets a depth limit only when recursive is true, and
 * then walk reads each level through a descriptor opened relative to its parent. walk writes one
 * indented line per entry with its kind and size. One Walk state carries the depth limit, the
 * lines and an entry count that is capped across all levels. A level that meets the cap adds a
 * truncation line and returns. The lines are joined with line feeds.
 */
#include "agent_core/tools/builtin/list_dir_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

// Counted over every level together, not per directory.
constexpr std::size_t kMaxEntries = 500;
// Larger max_depth values are clamped to this.
constexpr std::uint64_t kMaxDepth = 5;
constexpr std::string_view kTruncated = "... (truncated)";

// Closes the directory when a level returns, before its parent takes its next entry.
class DirectoryStream {
 public:
  // Takes ownership of the DIR. closedir also closes the descriptor that fdopendir took over.
  explicit DirectoryStream(DIR* dir) : dir_(dir) {}
  // No copies, so the stream is closed exactly once.
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// depth_limit 0 lists only the top level's entries.
struct Walk {
  std::uint64_t depth_limit = 0;
  std::vector<std::string> lines;
  std::size_t count = 0;
};

// Lists one level and recurses; gives the errno of the first directory that cannot be read.
int walk(Walk& state, int parent_fd, const char* name, std::uint64_t depth,
         const std::string& indent) {
  // Reached when the entry that filled the cap was a directory: its level gets the marker without
  // being opened.
  if (state.count >= kMaxEntries) {
    state.lines.emplace_back(kTruncated);
    return 0;
  }
  // Opened relative to the parent's descriptor, without following a link, so the level read is
  // the directory whose line was just written.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0);
  int fd;
  // Retried when a signal interrupts the open.
  do {
    fd = ::openat(parent_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  // A nonzero code here aborts every enclosing level too.
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  // If fdopendir fails, the descriptor still belongs to this code, so it is closed here. On
  // success the DIR owns it.
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return code;
  }
  DirectoryStream stream(dir);
  for (;;) {
    // readdir returns null both at the end and on error, and only an error sets errno. Clearing it
    // first makes a normal end return 0.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) return errno;
    // The dot entries are skipped and use no slot.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (state.count >= kMaxEntries) {
      state.lines.emplace_back(kTruncated);
      return 0;
    }
    // Counted before the stat, so an entry that cannot be stat'ed still takes a slot.
    ++state.count;
    // Names that are not valid UTF-8 are shown lossily but still opened by their raw bytes.
    const std::string shown = platform::lossy_utf8(entry->d_name);
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW reports a link as a symlink with the link's own size. S_ISDIR is then
    // false for it, so it is never descended.
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // A failed stat does not end the listing; the entry is shown as [unknown].
      state.lines.push_back(fmt::format("{}{} [unknown]", indent, shown));
      continue;
    }
    const bool is_dir = S_ISDIR(info.st_mode);
    const char* kind = S_ISLNK(info.st_mode) ? "symlink" : is_dir ? "dir" : "file";
    state.lines.push_back(fmt::format("{}{} [{}, {} bytes]", indent, shown, kind,
                                      static_cast<std::uintmax_t>(info.st_size)));
    // With depth_limit 2, the root's entries (depth 0), their entries (1) and the next level's
    // entries (2) are listed. A directory at depth 2 is not opened.
    if (is_dir && depth < state.depth_limit) {
      // The directory's own line comes before its contents, indented two more spaces per level.
      if (int code = walk(state, ::dirfd(stream.get()), entry->d_name, depth + 1, indent + "  ");
          code != 0) {
        // The first unreadable subdirectory turns the whole call into an error, and the lines
        // gathered so far are dropped.
        return code;
      }
    }
  }
}

}  // namespace

ListDirTool::ListDirTool()
    : ToolHandler(conversation::Tool::make(
          "list_dir", "List directory entries with optional recursion depth and stat info.",
          {{"properties",
            {{"max_depth",
              {{"description", "Maximum recursion depth (default 1, max 5)"}, {"type", "integer"}}},
             {"path", {{"description", "Directory path"}, {"type", "string"}}},
             {"recursive", {{"description", "List recursively"}, {"type", "boolean"}}}}},
           {"required", {"path"}},
           {"type", "object"}})) {}

std::vector<PathAccess> ListDirTool::affected_paths(const nlohmann::json& arguments) const {
  return {path_argument_access(arguments, PathAccessKind::Read)};
}

ToolOutput ListDirTool::call(nlohmann::json arguments, const ToolContext& context,
                             const std::string& /*call_id*/,
                             const platform::CancelFlag& /*cancel*/) const {
  // Falls back to "." when path is absent or not a string.
  std::string path = ".";
  if (arguments.is_object()) {
    auto it = arguments.find("path");
    if (it != arguments.end() && it->is_string()) path = it->get<std::string>();
  }
  auto resolved = resolve_tool_path(context, path);
  if (!resolved) return ToolOutput::error(resolved.error());

  Walk state;
  // max_depth is ignored unless recursive is set. recursive with no max_depth gives 1, and 0 lists
  // only the top level.
  if (flag_argument(arguments, "recursive")) {
    state.depth_limit = std::min(count_argument(arguments, "max_depth").value_or(1), kMaxDepth);
  }
  // Starts at depth 0 from the process's current directory with the already resolved path.
  if (int code = walk(state, AT_FDCWD, resolved->c_str(), 0, ""); code != 0) {
    return ToolOutput::error(fmt::format("Failed to list directory {}: {}",
                                         platform::display_path(*resolved),
                                         std::system_category().message(code)));
  }
  // No lines means the top level had no entries besides "." and "..".
  if (state.lines.empty()) return ToolOutput::success("Empty directory.");
  std::string text;
  for (const std::string& line : state.lines) {
    if (!text.empty()) text.push_back('\n');
    text.append(line);
  }
  return ToolOutput::success(std::move(text));
}

}  // namespace quorvel::agent_core
