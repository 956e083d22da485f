/*
 * Works out where the program's folders live, from environment variables first and the user
 * database last. folder_variable filters environment values. home_folder prefers HOME over the
 * account lookup held in FolderSources, and application_folder, user_profile_folder and
 * expand_tilde build on it. skill_directories and profile_directories assemble the ordered search
 * lists from these. passwd_home reads the database entry of the current user id, growing its
 * buffer as needed.
 */
#include "cli/base/program_folders.h"

#include <pwd.h>
#include <unistd.h>

#include "platform/utf8.h"

namespace quorvel::cli {

namespace {

// Environment values are trimmed and an empty value counts as unset; a value that is not UTF-8
// is treated as unset as well, since it cannot be shown or joined reliably.
std::optional<std::string> folder_variable(const Environment& env, std::string_view name) {
  auto value = env.nonempty(name);
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> home_folder(const FolderSources& sources) {
  if (auto home = folder_variable(sources.env, "HOME")) return std::filesystem::path(*home);
  if (sources.home_of_account) return sources.home_of_account();
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> passwd_home() {
  // sysconf returns -1 when the system gives no size hint; 16384 bytes is then the starting size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small, so it doubles, for example from 16384 to 32768. Once
    // it has reached 1 MiB (1u << 20), a further ERANGE falls through to the failure branch and
    // yields nothing.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A missing entry, or one whose home directory is null or empty, counts as no home.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

std::optional<std::filesystem::path> application_folder(const FolderSources& sources) {
  if (auto config_home = folder_variable(sources.env, "XDG_CONFIG_HOME")) {
    std::filesystem::path base(*config_home);
    // A relative value would make the folder depend on the current directory; the base
    // directory convention says to ignore it.
    if (base.is_absolute()) return base / "quorvel";
  }
  // Reached when XDG_CONFIG_HOME is unset, not UTF-8 or relative; for example HOME=/home/a gives
  // /home/a/.config/quorvel.
  if (auto home = home_folder(sources)) return *home / ".config" / "quorvel";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_profile_folder(const FolderSources& sources) {
  return home_folder(sources);
}

std::filesystem::path expand_tilde(const std::filesystem::path& path, const Environment& env) {
  auto home = folder_variable(env, "HOME");
  if (!home) return path;
  const std::string& text = path.native();
  if (text == "~") return std::filesystem::path(*home);
  // Extra slashes are stripped because appending an absolute part with operator/ replaces the left
  // side. Without this, "~//etc" would become "/etc" instead of "$HOME/etc".
  if (text.size() >= 2 && text[0] == '~' && text[1] == '/') {
    std::string_view rest = std::string_view(text).substr(2);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return std::filesystem::path(*home) / rest;
  }
  return path;
}

std::vector<std::filesystem::path> skill_directories(
    const std::filesystem::path& cwd, const std::vector<std::filesystem::path>& configured,
    const FolderSources& sources) {
  std::vector<std::filesystem::path> dirs;
  if (auto app = application_folder(sources)) dirs.push_back(*app / "skills");
  if (auto profile = user_profile_folder(sources)) dirs.push_back(*profile / ".agents" / "skills");
  // The project directory is always listed, even when no home directory is known.
  dirs.push_back(cwd / ".quorvel" / "skills");
  for (const auto& entry : configured) dirs.push_back(expand_tilde(entry, sources.env));
  return dirs;
}

std::vector<std::filesystem::path> profile_directories(const std::filesystem::path& cwd,
                                                       const FolderSources& sources) {
  std::vector<std::filesystem::path> dirs;
  if (auto app = application_folder(sources)) dirs.push_back(*app / "profiles");
  dirs.push_back(cwd / ".quorvel" / "profiles");
  return dirs;
}

}  // namespace quorvel::cli
