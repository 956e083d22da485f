#include "agent_core/profiles/profile_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "agent_core/profiles/builtin_profiles.h"
#include "platform/debug_text.h"
#include "platform/files.h"
#include "platform/folder_entries.h"
#include "platform/path_confinement.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {

namespace fs = std::filesystem;

namespace {

// Profiles are a few lines of YAML; anything this large is not one.
constexpr std::size_t kMaxProfileBytes = 4U << 20U;

std::string quoted(const fs::path& path) {
  return platform::debug_quote(path.native());
}

std::string os_message(int code) {
  return std::generic_category().message(code);
}

bool is_profile_file(const fs::path& path) {
  const auto extension = path.extension().native();
  return extension == ".yaml" || extension == ".yml";
}

// The folder's candidate files in byte order of their names; an entry that cannot be read is
// skipped, as is a folder that is not there.
tl::expected<std::vector<fs::path>, AgentError> profile_files(const fs::path& folder) {
  auto files = platform::folder_entries(folder, is_profile_file);
  if (!files) {
    return tl::unexpected(AgentError::config(fmt::format(
        "failed to read profile dir {}: {}", quoted(folder), os_message(files.error().value()))));
  }
  return std::move(*files);
}

tl::expected<Profile, AgentError> read_profile(const fs::path& path) {
  auto text = platform::read_regular_file(path, kMaxProfileBytes);
  if (!text) {
    return tl::unexpected(AgentError::config(
        fmt::format("failed to read profile {}: {}", quoted(path), os_message(text.error().code))));
  }
  if (!*text) {
    return tl::unexpected(AgentError::config(
        fmt::format("failed to read profile {}: not a regular file", quoted(path))));
  }
  if (!platform::is_valid_utf8(**text)) {
    return tl::unexpected(AgentError::config(fmt::format(
        "failed to read profile {}: stream did not contain valid UTF-8", quoted(path))));
  }
  auto profile = parse_profile(**text);
  if (!profile) {
    return tl::unexpected(AgentError::config(
        fmt::format("failed to parse profile {}: {}", quoted(path), profile.error())));
  }
  if (profile->name.empty()) {
    const std::string stem = platform::lossy_utf8(path.stem().native());
    profile->name = stem.empty() ? "unknown" : stem;
  }
  return std::move(*profile);
}

}  // namespace

ProfileRegistry::ProfileRegistry(std::vector<Profile> profiles) {
  for (auto& profile : profiles) {
    std::string name = profile.name;
    profiles_.insert_or_assign(std::move(name), std::move(profile));
  }
}

std::shared_ptr<const ProfileRegistry> ProfileRegistry::builtin() {
  return std::make_shared<const ProfileRegistry>(builtin_profiles());
}

tl::expected<std::shared_ptr<const ProfileRegistry>, AgentError> ProfileRegistry::load(
    const std::vector<fs::path>& folders) {
  std::vector<Folder> trusted;
  for (const auto& folder : folders) trusted.push_back({folder});
  return load(trusted);
}

tl::expected<std::shared_ptr<const ProfileRegistry>, AgentError> ProfileRegistry::load(
    const std::vector<Folder>& folders, const Skipped& skipped) {
  auto tell = [&](const std::string& warning) {
    if (skipped) skipped(warning);
  };
  auto leads_out = [&](const fs::path& path) {
    tell(fmt::format("not reading {}: it is a link in the repository that leads outside its folder",
                     platform::display_path(path)));
  };
  std::vector<Profile> profiles = builtin_profiles();
  for (const auto& folder : folders) {
    std::error_code error;
    if (folder.project && fs::exists(folder.path, error) &&
        !platform::stays_inside(folder.path, *folder.project)) {
      leads_out(folder.path);
      continue;
    }
    auto files = profile_files(folder.path);
    if (!files && folder.project) {
      tell(files.error().text() + "; its profiles are skipped");
      continue;
    }
    if (!files) return tl::unexpected(files.error());
    for (const auto& path : *files) {
      if (folder.project && !platform::stays_inside(path, folder.path)) {
        leads_out(path);
        continue;
      }
      auto profile = read_profile(path);
      if (!profile && folder.project) {
        // A repository's broken file would otherwise stop every start in its clones.
        tell(profile.error().text() + "; the profile is skipped");
        continue;
      }
      if (!profile) return tl::unexpected(profile.error());
      profiles.push_back(std::move(*profile));
    }
  }
  return std::make_shared<const ProfileRegistry>(std::move(profiles));
}

std::optional<Profile> ProfileRegistry::get(std::string_view name) const {
  std::vector<std::string> visited;
  return resolve(std::string(name), visited);
}

std::optional<Profile> ProfileRegistry::resolve(const std::string& name,
                                                std::vector<std::string>& visited) const {
  if (std::find(visited.begin(), visited.end(), name) != visited.end()) return std::nullopt;
  visited.push_back(name);
  auto found = profiles_.find(name);
  if (found == profiles_.end()) return std::nullopt;
  Profile child = found->second;
  if (!child.extends) return child;
  auto parent = resolve(*child.extends, visited);
  if (!parent) return std::nullopt;

  Profile merged;
  merged.name = std::move(child.name);
  merged.description = child.description ? std::move(child.description) : parent->description;
  merged.system_prompt =
      child.system_prompt ? std::move(child.system_prompt) : parent->system_prompt;
  merged.prompt_variables = std::move(parent->prompt_variables);
  for (auto& [key, value] : child.prompt_variables) {
    merged.prompt_variables.insert_or_assign(key, std::move(value));
  }
  merged.allowed_tools = std::move(parent->allowed_tools);
  // Reserved before any view is taken: the views in `listed` stay on the strings they were taken
  // from only while the list does not move them.
  merged.allowed_tools.reserve(merged.allowed_tools.size() + child.allowed_tools.size());
  std::unordered_set<std::string_view> listed(merged.allowed_tools.begin(),
                                              merged.allowed_tools.end());
  for (auto& tool : child.allowed_tools) {
    if (listed.contains(tool)) continue;
    merged.allowed_tools.push_back(std::move(tool));
    listed.insert(merged.allowed_tools.back());
  }
  return merged;
}

std::vector<std::string> ProfileRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(profiles_.size());
  for (const auto& entry : profiles_) names.push_back(entry.first);
  return names;
}

}  // namespace quorvel::agent_core
