#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::platform {

enum class EntryKind : std::uint8_t { File, Directory, Symlink, Other };

struct WalkEntry {
  // The root made absolute and lexically normal, joined with the entry's relative path.
  const std::string& path;
  EntryKind kind;
  std::size_t depth;
};

enum class WalkStep : std::uint8_t { Continue, Stop };

struct WalkSettings {
  // The user's global git excludes file; see default_global_git_excludes.
  std::optional<std::filesystem::path> global_git_excludes;
};

// core.excludesFile from the user's git configuration ($XDG_CONFIG_HOME/git/config, then
// ~/.gitconfig, the later winning as git reads them), else $XDG_CONFIG_HOME/git/ignore
// (~/.config/git/ignore when the variable is unset).
[[nodiscard]] std::optional<std::filesystem::path> default_global_git_excludes();

// Walks `root` depth-first with the standard filters: the root comes first whatever it is, and is
// the only entry when it is not a directory; hidden names are skipped and not entered (unless an
// ignore file re-includes them); ".ignore" files, and inside a git repository ".gitignore",
// ".git/info/exclude" and the global excludes, are honoured, those of the root's ancestors
// included; ignored folders are not entered; links are listed but never followed; entries come
// in the order the file system lists them. Folders that cannot be read are skipped silently.
// Each ignore file is read and compiled once per walk.
void walk_directory(const std::filesystem::path& root, const WalkSettings& settings,
                    const std::function<WalkStep(const WalkEntry&)>& visit);

}  // namespace quorvel::platform
