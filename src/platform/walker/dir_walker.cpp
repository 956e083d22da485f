/*
 * Walks a directory tree depth-first and filters each entry through gitignore-style rule files
 * found in the root, in its ancestors and in the folders below it. walk_directory normalises the
 * root and visits it. It then pushes one Level for each ancestor from "/" down, and one for the
 * root, onto a Walk whose stack of Levels mirrors the path being walked. walk_contents lists a
 * folder, asks decide for each entry's verdict and calls the visitor, then recurses into folders
 * through push and pop, so each folder's ignore files are loaded once on entry and dropped on
 * leaving. default_global_git_excludes finds the user's global excludes file from git
 * configuration and environment variables.
 */
#include "platform/walker/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/walker/ignore_rules.h"

namespace quorvel::platform {
namespace {

// Ignore files are small; a cap keeps a stray huge file from eating memory.
constexpr std::size_t kMaxIgnoreFileBytes = std::size_t{16} * 1024 * 1024;

// Returns nullopt when the path cannot be opened or is not a regular file. O_NONBLOCK keeps open
// from waiting on a FIFO, which the S_ISREG check then rejects.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  // The cap is checked before each read, so the text can pass kMaxIgnoreFileBytes by at most one
  // buffer of 16384 bytes.
  while (text.size() < kMaxIgnoreFileBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as end of file does, and whatever was read so far is
    // returned.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Yields nullopt both for an unreadable file and for one with no usable line, so a blank or
// comment-only file costs decide nothing.
std::optional<IgnoreRules> load_rules(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  IgnoreRules rules = IgnoreRules::parse(*text);
  if (rules.empty()) return std::nullopt;
  return rules;
}

// Adds "/" only when dir does not already end in one, so join("/", "a") gives "/a" and join("/x",
// "a") gives "/x/a".
std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The ignore sources of one folder on the way from "/" down to the entry being judged.
struct Level {
  // Absolute path of the folder, without a trailing slash except for "/" itself.
  std::string dir;
  std::optional<IgnoreRules> dot_ignore;
  std::optional<IgnoreRules> gitignore;
  std::optional<IgnoreRules> git_exclude;
  // True when ".git" exists in this folder as anything at all; git_exclude is read only when it is
  // a real directory, because lstat does not follow a link.
  bool has_git = false;
};

Level load_level(std::string dir) {
  Level level;
  level.dot_ignore = load_rules(join(dir, ".ignore"));
  level.gitignore = load_rules(join(dir, ".gitignore"));
  const std::string git = join(dir, ".git");
  struct stat st {};
  if (::lstat(git.c_str(), &st) == 0) {
    level.has_git = true;
    if (S_ISDIR(st.st_mode)) level.git_exclude = load_rules(join(git, "info/exclude"));
  }
  level.dir = std::move(dir);
  return level;
}

// Strips dir and the slash after it from a path that lies below dir, e.g. dir "/a/b" and path
// "/a/b/c/d" give "c/d". std::min yields an empty view when the path is dir itself.
std::string_view relative_to(const std::string& dir, const std::string& path) {
  if (dir == "/") return std::string_view(path).substr(1);
  return std::string_view(path).substr(std::min(path.size(), dir.size() + 1));
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Holds the stack of Levels from "/" to the folder being listed; push and pop must stay paired so
// that git_levels_ matches the stack.
class Walk {
 public:
  // The global excludes file is read and compiled once here and reused for every entry.
  Walk(const WalkSettings& settings, const std::function<WalkStep(const WalkEntry&)>& visit)
      : visit_(visit) {
    if (settings.global_git_excludes) global_ = load_rules(settings.global_git_excludes->string());
  }

  void push(std::string dir) {
    levels_.push_back(load_level(std::move(dir)));
    if (levels_.back().has_git) ++git_levels_;
  }
  void pop() {
    if (levels_.back().has_git) --git_levels_;
    levels_.pop_back();
  }

  // Walks the contents of the deepest level's folder; false once the visitor asked to stop.
  bool walk_contents(std::size_t depth) {
    // A copy, not a reference: push inside the loop can reallocate levels_ and would leave a
    // reference dangling.
    const std::string dir = levels_.back().dir;
    std::vector<std::pair<std::string, EntryKind>> entries;
    if (!list(dir, entries)) return true;
    for (auto& [name, kind] : entries) {
      std::string path = join(dir, name);
      const bool is_dir = kind == EntryKind::Directory;
      const IgnoreMatch verdict = decide(path, is_dir);
      if (verdict == IgnoreMatch::Ignore) continue;
      // A dot name is skipped only when no rule spoke for it; a Whitelist verdict lets it through
      // and, for a folder, into the descent.
      if (verdict == IgnoreMatch::None && name.front() == '.') continue;
      // Entries are visited before their contents. A Stop is passed up as false through every
      // pending recursion, which ends the whole walk.
      if (visit_(WalkEntry{path, kind, depth}) == WalkStep::Stop) return false;
      // Only EntryKind::Directory descends, so a symlink to a folder is listed but never entered.
      if (is_dir) {
        push(std::move(path));
        const bool go_on = walk_contents(depth + 1);
        pop();
        if (!go_on) return false;
      }
    }
    return true;
  }

 private:
  // The whole listing is read before descending, so only one folder is open at a time however
  // deep the tree is.
  static bool list(const std::string& dir, std::vector<std::pair<std::string, EntryKind>>& out) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return false;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      EntryKind kind = EntryKind::Other;
      switch (entry->d_type) {
        case DT_REG:
          kind = EntryKind::File;
          break;
        case DT_DIR:
          kind = EntryKind::Directory;
          break;
        case DT_LNK:
          kind = EntryKind::Symlink;
          break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          kind = kind_of_mode(st.st_mode);
          break;
        }
        default:
          break;
      }
      out.emplace_back(std::string(name), kind);
    }
    ::closedir(handle);
    return true;
  }

  // Deeper folders win within each source; a ".ignore" anywhere beats any git source, the
  // repository's ".gitignore" files beat its exclude file, which beats the global excludes. Git
  // sources count only inside a repository and not above its top folder.
  IgnoreMatch decide(const std::string& path, bool is_dir) const {
    const bool any_git = git_levels_ > 0;
    IgnoreMatch m_ignore = IgnoreMatch::None;
    IgnoreMatch m_git = IgnoreMatch::None;
    IgnoreMatch m_exclude = IgnoreMatch::None;
    const Level* repository = nullptr;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const Level& level = *it;
      const bool git_applies = any_git && repository == nullptr;
      if (m_ignore == IgnoreMatch::None && level.dot_ignore) {
        m_ignore = level.dot_ignore->match(relative_to(level.dir, path), is_dir);
      }
      if (git_applies && m_git == IgnoreMatch::None && level.gitignore) {
        m_git = level.gitignore->match(relative_to(level.dir, path), is_dir);
      }
      if (git_applies && m_exclude == IgnoreMatch::None && level.git_exclude) {
        m_exclude = level.git_exclude->match(relative_to(level.dir, path), is_dir);
      }
      if (level.has_git && repository == nullptr) repository = &level;
    }
    if (m_ignore != IgnoreMatch::None) return m_ignore;
    if (m_git != IgnoreMatch::None) return m_git;
    if (m_exclude != IgnoreMatch::None) return m_exclude;
    // The global excludes match paths relative to the repository's top folder, and only inside a
    // repository.
    if (global_ && repository != nullptr) {
      return global_->match(relative_to(repository->dir, path), is_dir);
    }
    return IgnoreMatch::None;
  }

  // A reference to the caller's function; Walk lives only inside walk_directory, while that
  // argument is alive.
  const std::function<WalkStep(const WalkEntry&)>& visit_;
  std::optional<IgnoreRules> global_;
  std::vector<Level> levels_;
  // The number of stacked Levels that have ".git"; zero lets decide skip every git source.
  std::size_t git_levels_ = 0;
};

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::string lower(std::string text) {
  // Each char goes through unsigned char, because std::tolower is undefined for negative values
  // other than EOF.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The excludesFile value of a git config file's [core] section, if it sets one.
std::optional<std::string> excludes_file_setting(const std::string& config_path) {
  auto text = read_small_file(config_path);
  if (!text) return std::nullopt;
  std::optional<std::string> value;
  bool in_core = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Takes the text between "[" and "]", so "[ Core ]" becomes "core" and sets in_core. A
      // header such as [core "x"] leaves in_core false.
      in_core = lower(trim(std::string_view(line).substr(1, line.find(']') - 1))) == "core";
      continue;
    }
    if (!in_core) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string setting = trim(line.substr(eq + 1));
    // Only one pair of surrounding double quotes is removed; the rest of the value is kept as
    // written.
    if (setting.size() >= 2 && setting.front() == '"' && setting.back() == '"') {
      setting = setting.substr(1, setting.size() - 2);
    }
    value = setting;
  }
  return value;
}

}  // namespace

// The config folder is $XDG_CONFIG_HOME when it is set and non-empty, else $HOME/.config. Its
// git/config is read first, then ~/.gitconfig, whose setting wins when both have one.
std::optional<std::filesystem::path> default_global_git_excludes() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> config_dir;
  if (xdg != nullptr && *xdg != '\0') {
    config_dir = xdg;
  } else if (home != nullptr && *home != '\0') {
    config_dir = join(home, ".config");
  }
  std::optional<std::string> setting;
  if (config_dir) setting = excludes_file_setting(join(*config_dir, "git/config"));
  if (home != nullptr && *home != '\0') {
    if (auto user = excludes_file_setting(join(home, ".gitconfig"))) setting = user;
  }
  if (setting) {
    // A leading "~/" is expanded only when HOME is set; any other value is used as written.
    if (setting->starts_with("~/") && home != nullptr) return join(home, setting->substr(2));
    return std::filesystem::path(*setting);
  }
  // The fallback is returned without checking that it exists; load_rules later treats a missing
  // file as no rules.
  if (config_dir) return join(*config_dir, "git/ignore");
  return std::nullopt;
}

// Makes the root absolute and lexically normal and drops a trailing slash, e.g. "b/" from cwd "/w"
// becomes "/w/b". The root is visited at depth 0 and its children at depth 1.
void walk_directory(const std::filesystem::path& root, const WalkSettings& settings,
                    const std::function<WalkStep(const WalkEntry&)>& visit) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(root, error);
  if (error) return;
  std::string root_text = absolute.lexically_normal().string();
  if (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();

  struct stat st {};
  // stat comes first, so a root that links to a folder is walked as a folder. lstat then still
  // admits a dangling link, which is visited as a Symlink.
  if (::stat(root_text.c_str(), &st) != 0 && ::lstat(root_text.c_str(), &st) != 0) return;
  const EntryKind kind = kind_of_mode(st.st_mode);
  if (visit(WalkEntry{root_text, kind, 0}) == WalkStep::Stop || kind != EntryKind::Directory)
    return;

  Walk walk(settings, visit);
  // Collected from the root's parent up to "/", where the parent of a path equals the path. Root
  // "/a/b" gives "/a" then "/", which are pushed in reverse, before the root.
  std::vector<std::string> ancestors;
  for (std::filesystem::path dir = std::filesystem::path(root_text).parent_path();;
       dir = dir.parent_path()) {
    ancestors.push_back(dir.string());
    if (dir == dir.parent_path()) break;
  }
  // For the root "/", the loop would collect "/" itself, and "/" would be pushed twice.
  if (root_text == "/") ancestors.clear();
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) walk.push(*it);
  walk.push(root_text);
  (void)walk.walk_contents(1);
}

}  // namespace quorvel::platform
