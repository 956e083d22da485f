#include "cli/base/project_folder.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace quorvel::cli {

namespace fs = std::filesystem;

namespace {

bool is_current_directory(const fs::path& project) {
  return project.empty() || project == ".";
}

}  // namespace

fs::path absolute_folder(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, error);
  if (error) absolute = path;
  absolute = absolute.lexically_normal();
  // "/work/app/" and "/work/app" are one folder.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

fs::path project_config_file(const fs::path& project) {
  return in_project_folder(project, ".quorvel.toml");
}

fs::path in_project_folder(const fs::path& project, const fs::path& path) {
  if (path.is_absolute() || is_current_directory(project)) return path;
  return project / path;
}

fs::path repository_root(const fs::path& project) {
  const fs::path start = absolute_folder(project);
  // A submodule or a worktree holds a ".git" file pointing at its superproject's metadata: the
  // files of the superproject came with the same clone, so the walk goes on up to a real
  // ".git" folder. Without one the outermost ".git" file marks the top.
  std::optional<fs::path> outermost_git_file;
  for (fs::path folder = start;; folder = folder.parent_path()) {
    std::error_code error;
    const fs::path marker = folder / ".git";
    if (fs::exists(fs::symlink_status(marker, error))) {
      if (!fs::is_regular_file(fs::status(marker, error))) return folder;
      outermost_git_file = folder;
    }
    if (folder == folder.root_path() || !folder.has_relative_path()) break;
  }
  return outermost_git_file.value_or(start);
}

bool lies_within(const fs::path& folder, const fs::path& root) {
  const fs::path inner = absolute_folder(folder);
  const fs::path outer = absolute_folder(root);
  const auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch.first == outer.end();
}

}  // namespace quorvel::cli
