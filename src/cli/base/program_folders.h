#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "cli/base/environment.h"

namespace quorvel::cli {

// The account's home directory from the user database, or nothing.
using PasswdHome = std::function<std::optional<std::filesystem::path>()>;
[[nodiscard]] std::optional<std::filesystem::path> passwd_home();

// Where the program's folders come from: the environment, and the user database as the
// last resort. Tests hand in a map and a fixed (or absent) home.
struct FolderSources {
  const Environment& env = process_environment();
  PasswdHome home_of_account = passwd_home;
};

// `$XDG_CONFIG_HOME/quorvel` when that variable is an absolute path, else
// `$HOME/.config/quorvel`, else the account home's `.config/quorvel`; nothing when no home is
// known. Nothing is created here: writers create it 0700 when they first need it.
[[nodiscard]] std::optional<std::filesystem::path> application_folder(
    const FolderSources& sources = {});

// The user profile folder: `$HOME`, else the account home.
[[nodiscard]] std::optional<std::filesystem::path> user_profile_folder(
    const FolderSources& sources = {});

// Replaces a leading `~` component by `$HOME`. `~user/...`, a tilde further in, and any path
// while HOME is unset stay as they are.
[[nodiscard]] std::filesystem::path expand_tilde(const std::filesystem::path& path,
                                                 const Environment& env = process_environment());

// Skill directories in load order, a later one winning on a name clash: the user directory
// (application folder / "skills"), the shared agent directory (profile / ".agents/skills"),
// the project directory (cwd / ".quorvel/skills"), then each configured entry, tilde-expanded.
[[nodiscard]] std::vector<std::filesystem::path> skill_directories(
    const std::filesystem::path& cwd, const std::vector<std::filesystem::path>& configured,
    const FolderSources& sources = {});

// Profile directories in load order: the user directory (application folder / "profiles"),
// then the project directory (cwd / ".quorvel/profiles").
[[nodiscard]] std::vector<std::filesystem::path> profile_directories(
    const std::filesystem::path& cwd, const FolderSources& sources = {});

}  // namespace quorvel::cli
