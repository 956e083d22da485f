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

// From the root down, each profile laid over what is above it: a field the profile leaves out
// comes from its nearest ancestor that has it, and its own variables win. Tools are added once,
// tested against one set for the whole chain, so each link costs its own size only.
Profile merge(const std::vector<const Profile*>& chain) {
  const Profile& root = *chain.back();
  Profile merged;
  merged.name = chain.front()->name;
  merged.prompt_variables = root.prompt_variables;
  std::size_t tools = 0;
  for (const Profile* profile : chain) tools += profile->allowed_tools.size();
  // Reserved before any view is taken: the views in `listed` stay on the strings they were taken
  // from only while the list does not move them.
  merged.allowed_tools.reserve(tools);
  // Duplicates within the root's own list stay, as they always have.
  merged.allowed_tools.insert(merged.allowed_tools.end(), root.allowed_tools.begin(),
                              root.allowed_tools.end());
  std::unordered_set<std::string_view> listed(merged.allowed_tools.begin(),
                                              merged.allowed_tools.end());
  for (auto link = chain.rbegin() + 1; link != chain.rend(); ++link) {
    const Profile& profile = **link;
    for (const auto& [key, value] : profile.prompt_variables) {
      merged.prompt_variables.insert_or_assign(key, value);
    }
    for (const auto& tool : profile.allowed_tools) {
      if (listed.contains(tool)) continue;
      merged.allowed_tools.push_back(tool);
      listed.insert(merged.allowed_tools.back());
    }
  }
  // The nearest profile that has a text gives it; searching upward copies it only once.
  for (const Profile* profile : chain) {
    if (!merged.description && profile->description) merged.description = profile->description;
    if (!merged.system_prompt && profile->system_prompt) {
      merged.system_prompt = profile->system_prompt;
    }
  }
  return merged;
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
  return resolve(name);
}

// A loop rather than a call per link: a chain is as long as its files make it, and a repository
// can hold thousands of them.
std::optional<Profile> ProfileRegistry::resolve(std::string_view name) const {
  // Nearest first.
  std::vector<const Profile*> chain;
  // Views of the registry's own keys, which live as long as it does.
  std::unordered_set<std::string_view> visited;
  std::string next(name);
  for (;;) {
    auto found = profiles_.find(next);
    if (found == profiles_.end()) return std::nullopt;
    if (!visited.insert(found->first).second) return std::nullopt;
    chain.push_back(&found->second);
    if (!found->second.extends) return merge(chain);
    next = *found->second.extends;
  }
}

std::vector<std::string> ProfileRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(profiles_.size());
  for (const auto& entry : profiles_) names.push_back(entry.first);
  return names;
}

}  // namespace quorvel::agent_core
