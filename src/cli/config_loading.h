#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

#include "cli/cli_options.h"
#include "cli/config.h"
#include "cli/environment.h"
#include "cli/program_folders.h"

namespace quorvel::cli {

// The configuration files in merge order: the application folder's "config.toml", then
// ".quorvel.toml" in the process's current directory, then QUORVEL_CONFIG, then --config.
[[nodiscard]] std::vector<std::filesystem::path> config_candidates(
    const Cli& options, const FolderSources& sources = {});

// Merges one parsed file into the gathered record; the file's values win.
void merge_config(Config& gathered, Config file);

// Reads and merges the candidate files. Never fails: a file that exists but cannot be read or
// parsed drops the whole configuration for the run (files before it included), with one
// warning on `warnings` that names the file but never its content.
[[nodiscard]] Config load_config(const Cli& options);
[[nodiscard]] Config load_config(const Cli& options, const FolderSources& sources,
                                 std::ostream& warnings);

// Fills the options that neither the command line nor their QUORVEL_ variables set.
void apply_config_defaults(Cli& options, const Config& config);
void apply_config_defaults(Cli& options, const Config& config, const Environment& env);

}  // namespace quorvel::cli
