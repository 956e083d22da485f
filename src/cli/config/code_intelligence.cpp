/*
 * Decides whether the brontavix code-intelligence server should be added to a list of MCP server
 * entries, and where its executable lives. locate_executable first checks every listed server,
 * case-insensitively, and stops as soon as one mentions the name. Otherwise find_executable tries
 * the BRONTAVIX_BIN variable, then each folder from candidate_folders. The first hit is passed to
 * launch_command, which gives a command plus the argument "mcp". That entry is appended to the
 * caller's vector, and the same command joined with blanks is returned for display.
 */
#include "cli/config/code_intelligence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/log.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli::brontavix {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVariable = "BRONTAVIX_BIN";
constexpr std::string_view kExecutableName = "brontavix";

// stat follows symbolic links, so a link to a regular file counts as a file. A missing path or a
// folder gives false.
bool is_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// access with X_OK tests execute permission for the process's real user; both tests must pass for
// the file to count.
bool is_executable_file(const fs::path& path) {
  return is_file(path) && ::access(path.c_str(), X_OK) == 0;
}

bool server_mentions(const McpServerConfig& server) {
  return mentions(server.name) || (server.command && mentions(*server.command)) ||
         std::any_of(server.args.begin(), server.args.end(),
                     [](const std::string& arg) { return mentions(arg); });
}

std::vector<fs::path> candidate_folders(const FolderSources& sources) {
  std::vector<fs::path> folders;
  if (auto path = sources.env.raw("PATH")) {
    std::string_view rest = *path;
    while (!rest.empty()) {
      // find gives npos once no colon is left, and min clamps it so the last entry runs to the
      // end. For "/usr/bin::bin" the pieces are "/usr/bin", "" and "bin"; only the first is kept,
      // since an empty or relative path is not absolute.
      const std::size_t colon = std::min(rest.find(':'), rest.size());
      const fs::path entry(rest.substr(0, colon));
      if (entry.is_absolute()) folders.push_back(entry);
      // Steps past the colon, or to the very end after the last piece; the clamp keeps
      // remove_prefix inside the view.
      rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
  }
  if (auto home = user_profile_folder(sources)) folders.push_back(*home / ".brontavix" / "bin");
  return folders;
}

std::optional<fs::path> find_executable(const FolderSources& sources) {
  if (auto named = sources.env.raw(kVariable)) {
    // The variable only has to name a regular file; the execute test applies to searched folders
    // alone. A name that is not a file is logged, and the search goes on.
    if (is_file(*named)) return fs::path(*named);
    platform::log_warn("quorvel::brontavix",
                       "{} points at {}, which is not a file; falling back to PATH", kVariable,
                       platform::lossy_utf8(*named));
  }
  for (const auto& folder : candidate_folders(sources)) {
    const fs::path candidate = folder / kExecutableName;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool mentions(std::string_view text) {
  return platform::to_lower(text).find("brontavix") != std::string::npos;
}

LaunchCommand launch_command(const fs::path& executable) {
  return {platform::lossy_utf8(executable.native()), {"mcp"}};
}

std::optional<std::string> locate_executable(std::vector<McpServerConfig>& servers,
                                             const FolderSources& sources) {
  // One mention anywhere suppresses the search entirely, so an entry the user wrote by hand is
  // never duplicated.
  if (std::any_of(servers.begin(), servers.end(), server_mentions)) return std::nullopt;
  const auto executable = find_executable(sources);
  if (!executable) return std::nullopt;

  LaunchCommand launch = launch_command(*executable);
  std::string line = launch.command;
  for (const auto& arg : launch.args) line += " " + arg;
  McpServerConfig entry;
  entry.name = std::string(kExecutableName);
  entry.command = std::move(launch.command);
  entry.args = std::move(launch.args);
  // One minute to start and three minutes per tool call, in milliseconds.
  entry.startup_timeout_ms = 60000;
  entry.tool_timeout_ms = 180000;
  servers.push_back(std::move(entry));
  return line;
}

}  // namespace quorvel::cli::brontavix
