#include "cli/run/project_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <set>
#include <string_view>

#include "cli/base/mascot_glyph.h"
#include "cli/base/project_folder.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/path_confinement.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli::project_context {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kInstructionNames = {"AGENTS.md", "CLAUDE.md",
                                                               "agents.md", "claude.md"};
constexpr std::size_t kListedEntries = 100;
// Instruction files are meant to be read whole; this only stops a runaway file.
constexpr std::size_t kInstructionFileCap = 16 * 1024 * 1024;
constexpr std::uint64_t kDefaultBudgetTokens = 2048;

struct ContextEntry {
  fs::path path;
  std::string content;
};

struct ListingEntry {
  std::string name;
  std::uint64_t size = 0;
};

fs::path dedup_key(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path.empty() ? fs::path(".") : path, error);
  if (error) return path;
  return canonical;
}

// Where instruction files are looked for, and what decides whether one may be read.
struct InstructionSearch {
  // The repository root: folders inside it came with the repository.
  fs::path repository_root;
  std::ostream& warnings;
  // One folder can be reached twice (a relative project folder is searched as "" and "."): its
  // links are named once. The link itself, not where it leads, tells them apart.
  mutable std::set<fs::path> warned = {};

  // The four names in `dir`. When `dir` belongs to the repository, a file that leads out of
  // `found_in` (a committed link to the user's home folder) is skipped with a warning.
  void add_files(const fs::path& dir, const fs::path& found_in,
                 std::vector<ContextEntry>& entries) const {
    const bool from_repository = lies_within(found_in, repository_root);
    for (std::string_view name : kInstructionNames) {
      const fs::path path = dir / name;
      if (from_repository) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error))) continue;
        if (!platform::stays_inside(path, found_in)) {
          if (warned.insert(dedup_key(dir) / name).second) {
            warnings << mascot_glyph(GlyphRole::Notice) << " warning: not reading "
                     << platform::display_path(path)
                     << ": it is a link in the repository that leads outside its folder\n";
          }
          continue;
        }
      }
      if (auto text = read_instruction_file(path)) entries.push_back({path, std::move(*text)});
    }
  }
};

// The working directory first, then each shorter path down to the empty path or the root.
std::vector<fs::path> directory_chain(const fs::path& working_dir) {
  std::vector<fs::path> chain{working_dir};
  fs::path current = working_dir;
  for (;;) {
    if (!current.has_relative_path()) break;
    fs::path shorter = current.parent_path();
    // "a/" has the parent "a": drop the empty last component as a removal of its own.
    if (shorter == current) break;
    current = std::move(shorter);
    chain.push_back(current);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace

std::optional<std::string> read_instruction_file(const fs::path& path) {
  auto text = platform::read_regular_file(path, kInstructionFileCap);
  if (!text || !*text || !platform::is_valid_utf8(**text)) return std::nullopt;
  const std::string_view trimmed = platform::trim_white_space(**text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string format_entry_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{:.1f}B", static_cast<double>(bytes));
  static constexpr std::array<std::string_view, 3> kUnits = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f}{}", value, kUnits[unit]);
}

std::optional<std::string> dir_listing(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, error);
  if (error) return std::nullopt;
  std::vector<ListingEntry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *it;
    std::string name = platform::lossy_utf8(entry.path().filename().string());
    if (name == ".git") continue;
    std::error_code status_error;
    const fs::file_status status = entry.symlink_status(status_error);
    if (status_error) continue;
    std::uint64_t size = 0;
    if (!fs::is_directory(status) && !fs::is_symlink(status)) {
      size = entry.file_size(status_error);
      if (status_error) size = 0;
    }
    entries.push_back({std::move(name), size});
  }
  if (entries.empty()) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string out;
  const std::size_t shown = std::min(entries.size(), kListedEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    out += entries[i].size == 0
               ? entries[i].name
               : fmt::format("{} ({})", entries[i].name, format_entry_size(entries[i].size));
  }
  if (entries.size() > kListedEntries) {
    out += fmt::format("\n... and {} more entries", entries.size() - kListedEntries);
  }
  return out;
}

std::optional<std::string> build(const Inputs& inputs, const FolderSources& sources) {
  return build(inputs, sources, std::cerr);
}

std::optional<std::string> build(const Inputs& inputs, const FolderSources& sources,
                                 std::ostream& warnings) {
  const InstructionSearch search{repository_root(inputs.working_dir), warnings};
  std::vector<ContextEntry> entries;
  if (auto home = user_profile_folder(sources)) {
    search.add_files(*home / ".agents", *home / ".agents", entries);
  }
  if (auto config = application_folder(sources)) search.add_files(*config, *config, entries);
  for (const fs::path& dir : directory_chain(inputs.working_dir)) {
    search.add_files(dir, dir, entries);
    // A ".quorvel" that is itself a link out of the folder leads elsewhere as well.
    search.add_files(dir / ".quorvel", dir, entries);
  }
  for (const fs::path& given : inputs.additional_dirs) {
    const fs::path dir = expand_tilde(given, sources.env);
    std::error_code error;
    if (!fs::is_directory(dir, error)) continue;
    search.add_files(dir, dir, entries);
    if (auto listing = dir_listing(dir)) {
      entries.push_back(
          {dir, fmt::format("<additional_dir_listing path=\"{}\">\n{}\n</additional_dir_listing>",
                            platform::display_path(dir), *listing)});
    }
  }
  if (auto listing = dir_listing(inputs.working_dir)) {
    entries.push_back(
        {inputs.working_dir, fmt::format("<cwd_listing>\n{}\n</cwd_listing>", *listing)});
  }
  for (const fs::path& given : inputs.context_files) {
    const fs::path path = expand_tilde(given, sources.env);
    if (auto text = read_instruction_file(path)) entries.push_back({path, std::move(*text)});
  }
  if (entries.empty()) return std::nullopt;

  const std::uint64_t tokens = inputs.budget_tokens.value_or(kDefaultBudgetTokens);
  const std::uint64_t budget = tokens > std::numeric_limits<std::uint64_t>::max() / 4
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : tokens * 4;
  std::set<fs::path> seen;
  std::uint64_t used = 0;
  bool truncated = false;
  std::vector<std::string> sections;
  for (const ContextEntry& entry : entries) {
    if (!seen.insert(dedup_key(entry.path)).second) continue;
    const std::uint64_t remaining = used >= budget ? 0 : budget - used;
    if (remaining == 0) {
      truncated = true;
      break;
    }
    std::string section =
        fmt::format("<!-- From: {} -->\n{}", platform::display_path(entry.path), entry.content);
    const std::uint64_t cost = platform::count_chars(section);
    if (cost <= remaining) {
      sections.push_back(std::move(section));
      used += cost;
      continue;
    }
    sections.emplace_back(platform::first_chars(section, static_cast<std::size_t>(remaining)));
    truncated = true;
    break;
  }
  if (sections.empty()) return std::nullopt;
  if (truncated) {
    platform::log_warn("quorvel::project_context",
                       "{} Project context exceeded the token budget and was truncated; consider "
                       "increasing project_context_budget_tokens",
                       mascot_glyph(GlyphRole::Notice));
    sections.emplace_back(
        "<!-- Note: additional project context was omitted because the budget was exhausted. "
        "-->");
  }
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

}  // namespace quorvel::cli::project_context
