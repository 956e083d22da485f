#pragma once

#include <filesystem>

namespace quorvel::cli {

// The project folder is the `--cwd` directory: whoever wrote the repository wrote what it holds,
// so what it brings is read with care.

// The folder made absolute and spelled without ".", ".." or a trailing separator.
[[nodiscard]] std::filesystem::path absolute_folder(const std::filesystem::path& path);

// ".quorvel.toml" in the project folder; the bare name for the current directory.
[[nodiscard]] std::filesystem::path project_config_file(const std::filesystem::path& project);

// A path that the project's own configuration names: a relative one is taken from the project
// folder, so it means the same whatever directory quorvel was started in.
[[nodiscard]] std::filesystem::path in_project_folder(const std::filesystem::path& project,
                                                      const std::filesystem::path& path);

// The nearest folder at or above the project folder that holds a ".git" folder, absolute and
// without "." or ".." components; a ".git" file (a submodule's, a worktree's) does not end the
// search, but marks the top when no ".git" folder lies above it; the project folder itself when
// there is neither. Folders from there down to the project folder belong to the repository;
// those above it are the user's.
[[nodiscard]] std::filesystem::path repository_root(const std::filesystem::path& project);

// Whether `folder` is `root` or lies below it, judged by spelling once both are absolute: a
// folder's own links are its business; what matters is where the search found it.
[[nodiscard]] bool lies_within(const std::filesystem::path& folder,
                               const std::filesystem::path& root);

}  // namespace quorvel::cli
