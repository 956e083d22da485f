/*
 * Loads skills from folders of Markdown files and serves them by name, with placeholders filled
 * in. load_dir lists each folder and checks that a project's folders and files stay inside it. It
 * reads and parses each file with the file's stem as the fallback name and hands every skill, in
 * load order, to the constructor. There a later skill of a name replaces an earlier one. A file
 * that cannot be read or parsed is only reported and skipped, in any folder; only a folder that
 * cannot be listed fails the load.
 */
#include "agent_core/skills/skill_registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "agent_core/tools/builtin/regular_file_read.h"
#include "platform/debug_text.h"
#include "platform/folder_entries.h"
#include "platform/path_confinement.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {

namespace fs = std::filesystem;
using skills::Skill;

namespace {

// A skill is a prompt of a few pages; anything this large is not one.
constexpr std::size_t kMaxSkillBytes = std::size_t{4} << 20U;

std::string quoted_path(const fs::path& path) {
  return platform::debug_quote(path.native());
}

// Warnings go nowhere when no callback was given.
void tell(const SkillRegistry::Skipped& skipped, const std::string& warning) {
  if (skipped) skipped(warning);
}

// The folder's skill files in byte order of their names; none for a folder that is not there.
tl::expected<std::vector<fs::path>, AgentError> skill_files(const fs::path& folder) {
  auto files = platform::folder_entries(folder, is_markdown_file);
  if (!files) {
    return tl::unexpected(AgentError::config(fmt::format(
        "failed to read skill dir {}: {}", quoted_path(folder), files.error().message())));
  }
  return std::move(*files);
}

tl::expected<Skill, std::string> read_skill(const fs::path& path) {
  // A file over the cap is reported with the cap itself: 4 << 20 gives "larger than 4194304
  // bytes". Other failures keep the reader's own reason.
  auto text = read_capped_regular_file(path, kMaxSkillBytes);
  if (!text) {
    const std::string reason = text.error().size_over_cap
                                   ? fmt::format("larger than {} bytes", kMaxSkillBytes)
                                   : text.error().reason;
    return tl::unexpected(fmt::format("failed to read skill {}: {}", quoted_path(path), reason));
  }
  if (!platform::is_valid_utf8(*text)) {
    return tl::unexpected(fmt::format("failed to read skill {}: stream did not contain valid UTF-8",
                                      quoted_path(path)));
  }
  // The stem, passed through lossy_utf8, names a skill whose front matter gives no name;
  // "review.md" gives "review".
  const std::string stem = platform::lossy_utf8(path.stem().native());
  auto skill = skills::parse_skill(stem, *text);
  if (!skill) {
    return tl::unexpected(
        fmt::format("failed to parse skill {}: {}", quoted_path(path), skill.error().display()));
  }
  return std::move(*skill);
}

}  // namespace

// The name is copied first so that the key is never read from a skill that has already been moved
// from.
SkillRegistry::SkillRegistry(std::vector<Skill> skills) {
  for (auto& skill : skills) {
    std::string name = skill.name;
    skills_.insert_or_assign(std::move(name), std::move(skill));
  }
}

tl::expected<SkillRegistry, AgentError> SkillRegistry::load_dir(const std::vector<Folder>& folders,
                                                                const Skipped& skipped) {
  std::vector<Skill> loaded;
  // Per name: whether one of the user's own skills had it, and whether a project's holds it now.
  struct Holders {
    bool users = false;
    bool project_holds = false;
  };
  std::map<std::string, Holders> holders;
  for (const Folder& folder : folders) {
    // A folder that cannot be listed fails the whole load, whether it belongs to the user or to a
    // project.
    auto files = skill_files(folder.path);
    if (!files) return tl::unexpected(files.error());
    // Empty or absent folders are passed over before the confinement check, so a project folder
    // that leads outside but holds no skill files draws no warning.
    if (files->empty()) continue;
    if (folder.project && !platform::stays_inside(folder.path, *folder.project)) {
      tell(skipped, fmt::format("skill folder {} leads out of the project folder; its skills "
                                "are skipped",
                                quoted_path(folder.path)));
      continue;
    }
    for (const fs::path& path : *files) {
      if (folder.project && !platform::stays_inside(path, folder.path)) {
        tell(skipped, fmt::format("skill file {} leads out of its folder; it is skipped",
                                  quoted_path(path)));
        continue;
      }
      auto skill = read_skill(path);
      if (!skill) {
        tell(skipped, skill.error() + "; the skill is skipped");
        continue;
      }
      // users stays set once any user folder gave the name. project_holds follows only the latest
      // file of that name, so a user skill loaded after a project's clears it and no replacement
      // is reported.
      Holders& holder = holders[skill->name];
      holder.users = holder.users || !folder.project;
      holder.project_holds = folder.project.has_value();
      loaded.push_back(std::move(*skill));
    }
  }
  // A repository's skill of the same name takes the place of the user's own without a sound
  // otherwise: the user hears of it once, at start.
  std::vector<std::string> replaced;
  // The map's order lists each replaced name once, sorted by bytes.
  for (const auto& [name, holder] : holders) {
    if (holder.users && holder.project_holds) replaced.push_back(platform::debug_quote(name));
  }
  if (!replaced.empty()) {
    tell(skipped, fmt::format("the project's skills replace your own skills of the same name: {}",
                              fmt::join(replaced, ", ")));
  }
  return SkillRegistry(std::move(loaded));
}

// None for an unknown name; otherwise the prompt with the arguments substituted.
std::optional<std::string> SkillRegistry::render(
    std::string_view name, const std::map<std::string, std::string>& args) const {
  const Skill* skill = find(name);
  if (skill == nullptr) return std::nullopt;
  return substitute_placeholders(*skill, args);
}

// Exact, case-sensitive lookup; the pointer points into the registry's own map.
const Skill* SkillRegistry::find(std::string_view name) const {
  const auto found = skills_.find(name);
  return found == skills_.end() ? nullptr : &found->second;
}

std::vector<std::string> SkillRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(skills_.size());
  for (const auto& entry : skills_) names.push_back(entry.first);
  return names;
}

std::string substitute_placeholders(const Skill& skill,
                                    const std::map<std::string, std::string>& args) {
  std::string text = skill.prompt;
  for (const auto& [key, value] : args) {
    // Keys are applied in map order, each replacing every "{{key}}" in the current text. A value
    // that holds a later key's placeholder is therefore replaced too: with args a = "{{b}}" and b
    // = "x", "{{a}}" becomes "x". A placeholder with no argument stays as written.
    text = platform::replace_all(text, "{{" + key + "}}", value);
  }
  return text;
}

// Matches only a three-character extension, "." followed by m and d in either case, so ".markdown"
// does not count.
bool is_markdown_file(const fs::path& path) {
  const std::string extension = path.extension().native();
  return extension.size() == 3 && extension[0] == '.' &&
         (extension[1] == 'm' || extension[1] == 'M') &&
         (extension[2] == 'd' || extension[2] == 'D');
}

}  // namespace quorvel::agent_core
