#include "cli/base/project_folder.h"

#include <algorithm>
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
  for (fs::path folder = start;; folder = folder.parent_path()) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(folder / ".git", error))) return folder;
    if (folder == folder.root_path() || !folder.has_relative_path()) break;
  }
  return start;
}

bool lies_within(const fs::path& folder, const fs::path& root) {
  const fs::path inner = absolute_folder(folder);
  const fs::path outer = absolute_folder(root);
  const auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch.first == outer.end();
}

}  // namespace quorvel::cli
