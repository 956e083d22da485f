#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "agent_core/agent_loop/agent_error.h"
#include "agent_core/profiles/profile.h"

namespace quorvel::agent_core {

// The profiles known to the process, by exact (case-sensitive) name. Built once, then shared
// read-only; a reload builds a new registry instead of changing this one.
class ProfileRegistry {
 public:
  // Later profiles of the list replace earlier ones of the same name.
  explicit ProfileRegistry(std::vector<Profile> profiles);

  // The three built-in profiles.
  [[nodiscard]] static std::shared_ptr<const ProfileRegistry> builtin();

  // One folder to load profiles from. A folder of a project (`project` names the project
  // folder) came with its repository: it counts only when it lies inside the project folder,
  // and of its files only those that do not lead out of it, links followed.
  struct Folder {
    std::filesystem::path path;
    std::optional<std::filesystem::path> project = std::nullopt;
  };
  // Told, in a sentence naming it, of each project folder or file passed over.
  using Skipped = std::function<void(const std::string& warning)>;

  // The built-in profiles overlaid with the ".yaml" and ".yml" files of each folder in turn
  // (a folder that is not there is skipped; files of one folder in byte order of their names).
  // Only regular files are read, and a FIFO or device never blocks the load. In the user's own
  // folders, the first folder that cannot be listed or file that cannot be read or parsed fails
  // the whole load with a configuration error naming it; a project's broken folder or file,
  // someone else's, is only skipped.
  [[nodiscard]] static tl::expected<std::shared_ptr<const ProfileRegistry>, AgentError> load(
      const std::vector<Folder>& folders, const Skipped& skipped = {});
  [[nodiscard]] static tl::expected<std::shared_ptr<const ProfileRegistry>, AgentError> load(
      const std::vector<std::filesystem::path>& folders);

  // The profile with its `extends` chain applied; none when the name, or a name along its chain,
  // is unknown, or the chain runs in a circle.
  [[nodiscard]] std::optional<Profile> get(std::string_view name) const;

  // Every name once, in no particular order.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::optional<Profile> resolve(std::string_view name) const;

  std::unordered_map<std::string, Profile> profiles_;
};

}  // namespace quorvel::agent_core
