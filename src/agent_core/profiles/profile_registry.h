#pragma once

#include <filesystem>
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

  // The built-in profiles overlaid with the ".yaml" and ".yml" files of each folder in turn
  // (a folder that is not there is skipped; files of one folder in byte order of their names).
  // The first folder that cannot be listed or file that cannot be read or parsed fails the whole
  // load with a configuration error naming it.
  [[nodiscard]] static tl::expected<std::shared_ptr<const ProfileRegistry>, AgentError> load(
      const std::vector<std::filesystem::path>& folders);

  // The profile with its `extends` chain applied; none when the name, or a name along its chain,
  // is unknown, or the chain runs in a circle.
  [[nodiscard]] std::optional<Profile> get(std::string_view name) const;

  // Every name once, in no particular order.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::optional<Profile> resolve(const std::string& name, std::vector<std::string>& visited) const;

  std::unordered_map<std::string, Profile> profiles_;
};

}  // namespace quorvel::agent_core
