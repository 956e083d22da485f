#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/base/program_folders.h"

namespace quorvel::cli::project_context {

// What one build reads besides the file system.
struct Inputs {
  std::filesystem::path working_dir = ".";
  std::vector<std::filesystem::path> context_files;
  std::vector<std::filesystem::path> additional_dirs;
  // In tokens; 4 characters each. None: 2048 tokens.
  std::optional<std::uint64_t> budget_tokens;
};

// The text put in front of the system prompt: instruction files of the user's folders, the
// working directory with its parents, the additional directories and the named files, and
// one-level listings, each headed by its origin, cut to the budget. None when nothing yields
// text or nothing fits. Never fails. Files are read as streams, and of each no more is kept than
// the budget can still take; once it is spent, later sources are read only as far as it takes
// to know whether one would have given text.
// An instruction file in a folder of the repository (from its root, the nearest folder holding
// ".git", down) that is a link leading out of the folder it was found in is not read; a warning
// on `warnings` (standard error by default) names it.
[[nodiscard]] std::optional<std::string> build(const Inputs& inputs,
                                               const FolderSources& sources = {});
[[nodiscard]] std::optional<std::string> build(const Inputs& inputs, const FolderSources& sources,
                                               std::ostream& warnings);

// The file's text trimmed of white space; none when it is missing, unreadable, not a regular
// file (a FIFO or device is never opened in a way that could block), not UTF-8 or blank.
[[nodiscard]] std::optional<std::string> read_instruction_file(const std::filesystem::path& path);

// One level of the folder, sorted by name bytes, ".git" left out, at most 100 lines and a count
// of the rest. None when it cannot be listed or holds nothing else.
[[nodiscard]] std::optional<std::string> dir_listing(const std::filesystem::path& dir);

// "512.0B", "1.5KB", "1024.0KB", "1.0MB"...
[[nodiscard]] std::string format_entry_size(std::uint64_t bytes);

}  // namespace quorvel::cli::project_context
