#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/config_tables.h"
#include "cli/base/program_folders.h"

// The outside code-intelligence MCP server, brontavix: found on this machine and added to the
// configured servers when no entry mentions it yet.
namespace quorvel::cli::brontavix {

// The lower-cased text contains "brontavix".
[[nodiscard]] bool mentions(std::string_view text);

// How the found executable is started: its path as text and the single argument "mcp".
struct LaunchCommand {
  std::string command;
  std::vector<std::string> args;
};
[[nodiscard]] LaunchCommand launch_command(const std::filesystem::path& executable);

// Unless a server of the list (disabled ones included) mentions brontavix in its name, command
// or arguments, looks for the executable: BRONTAVIX_BIN when it names a file, else "brontavix"
// in each absolute PATH entry, then in the home's ".brontavix/bin". Only a regular, executable
// file counts, and a relative PATH entry is never searched: it would resolve against whatever
// folder quorvel runs in, which may be a repository someone else wrote. When found, appends a
// server entry named "brontavix" and gives its launch line (command, a blank, "mcp").
[[nodiscard]] std::optional<std::string> locate_executable(std::vector<McpServerConfig>& servers,
                                                           const FolderSources& sources = {});

}  // namespace quorvel::cli::brontavix
