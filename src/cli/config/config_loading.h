#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "cli/base/environment.h"
#include "cli/base/program_folders.h"
#include "cli/command_line/cli_options.h"
#include "cli/config/config.h"

namespace quorvel::cli {

// One configuration file to read, and whether it is the project's own (it came with the
// repository, so some of its keys do not count).
struct ConfigCandidate {
  std::filesystem::path path;
  bool from_project = false;

  friend bool operator==(const ConfigCandidate&, const ConfigCandidate&) = default;
};

// The configuration files in merge order: the application folder's "config.toml", then
// ".quorvel.toml" in the project folder (the `--cwd` directory), then QUORVEL_CONFIG, then
// --config.
[[nodiscard]] std::vector<ConfigCandidate> config_candidates(const Cli& options,
                                                             const FolderSources& sources = {});

// Merges one parsed file into the gathered record; the file's values win.
void merge_config(Config& gathered, Config file);

// Reads and merges the candidate files. Never fails: a user's file that exists but cannot be
// read or parsed drops the whole configuration for the run (files before it included); the
// project's file is then only skipped. Either way one warning on `warnings` names the file but
// never its content. Of the project's file, the keys that could loosen approvals, choose the
// provider, redirect the conversation, the key or the records, or reach outside the project are
// dropped with one warning (its model too when it names a provider other than the one in
// effect); its MCP servers named like one of the user's are skipped, each with a warning; and
// its rules never come before a deny rule of the user's.
[[nodiscard]] Config load_config(const Cli& options);
[[nodiscard]] Config load_config(const Cli& options, const FolderSources& sources,
                                 std::ostream& warnings);

// As load_config, but a user's file that exists and cannot be read or parsed fails the load
// with the text that names it ("failed to parse config {}: {}"): a run must not go on without
// the user's own rules.
[[nodiscard]] tl::expected<Config, std::string> load_config_checked(const Cli& options);
[[nodiscard]] tl::expected<Config, std::string> load_config_checked(const Cli& options,
                                                                    const FolderSources& sources,
                                                                    std::ostream& warnings);

// Why load_config drops the whole configuration: the first of the user's files that exists but
// cannot be read or parsed, as its warning names it (the file, and the line and column of a
// syntax error); nothing when every such file is usable.
[[nodiscard]] std::optional<std::string> config_file_problem(const Cli& options,
                                                             const FolderSources& sources = {});

// Fills the options that neither the command line nor their QUORVEL_ variables set.
void apply_config_defaults(Cli& options, const Config& config);
void apply_config_defaults(Cli& options, const Config& config, const Environment& env);

}  // namespace quorvel::cli
