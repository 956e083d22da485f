#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/agent_loop/agent_error.h"
#include "agent_core/skills/skill_parser.h"

namespace quorvel::agent_core {

// The skills known to the process by exact (case-sensitive) name. Loaded once at start-up and
// shared read-only by the agent and its skill tool.
class SkillRegistry {
 public:
  SkillRegistry() = default;
  // A later skill of the list replaces an earlier one of the same name.
  explicit SkillRegistry(std::vector<skills::Skill> skills);

  // One folder to load skills from. A folder of a project (`project` names the project folder)
  // came with its repository: it counts only when it lies inside the project folder, and of its
  // files only those that do not lead out of it, links followed.
  struct Folder {
    std::filesystem::path path;
    std::optional<std::filesystem::path> project = std::nullopt;
  };
  // Told, in a sentence naming it, of each skill file or folder that is passed over, and once of
  // the user's own skills that a project's skill of the same name replaces.
  using Skipped = std::function<void(const std::string& warning)>;

  // The ".md" files (any letter case) directly inside each folder in turn, a folder's files in
  // byte order of their names; a later file replaces an earlier skill of its name (a project's
  // that replaces one of the user's is told in one warning naming them all). A folder that
  // is not there is skipped. A file that cannot be read or parsed is passed over with a warning
  // and the others still load; only a folder that exists but cannot be listed fails the load,
  // with "failed to read skill dir {}: {}".
  [[nodiscard]] static tl::expected<SkillRegistry, AgentError> load_dir(
      const std::vector<Folder>& folders, const Skipped& skipped = {});

  // The named skill's prompt with every "{{key}}" of the arguments replaced; none for an unknown
  // name.
  [[nodiscard]] std::optional<std::string> render(
      std::string_view name, const std::map<std::string, std::string>& args) const;

  [[nodiscard]] const skills::Skill* find(std::string_view name) const;
  // Every name once, in ascending byte order.
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] std::size_t size() const { return skills_.size(); }

 private:
  std::map<std::string, skills::Skill, std::less<>> skills_;
};

// The prompt with each argument's "{{key}}" replaced by its value everywhere, left to right
// without overlaps; text put in for a placeholder is not searched again for that placeholder.
[[nodiscard]] std::string substitute_placeholders(const skills::Skill& skill,
                                                  const std::map<std::string, std::string>& args);

// Whether the file name's extension is "md" in any ASCII letter case.
[[nodiscard]] bool is_markdown_file(const std::filesystem::path& path);

}  // namespace quorvel::agent_core
