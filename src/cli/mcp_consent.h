#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/config_tables.h"

namespace quorvel::cli {

// The user's answers about MCP servers that a project's own .quorvel.toml names: such a file
// comes with the repository, so its servers start only once the user has agreed. An answer is
// kept per project folder and per entry content ("mcp_consent.json" in the application folder,
// 0600), so an entry that changes is asked about again.
class McpConsentStore {
 public:
  // Reads the answers; a file that cannot be read is set aside with a warning and the store
  // starts empty. Without a folder nothing is kept.
  explicit McpConsentStore(std::optional<std::filesystem::path> app_folder);

  [[nodiscard]] std::optional<bool> answer(const std::filesystem::path& project,
                                           const McpServerConfig& entry) const;
  // Keeps the answer; a failure to write is logged and the answer holds for this run.
  void remember(const std::filesystem::path& project, const McpServerConfig& entry, bool agreed);

 private:
  std::optional<std::filesystem::path> path_;
  std::map<std::string, bool> answers_;
};

// Marks the servers of the project's own .quorvel.toml, which start only with consent.
void mark_project_servers(std::vector<McpServerConfig>& servers);

// The key of one answer: a digest of the project folder and the whole entry.
[[nodiscard]] std::string consent_key(const std::filesystem::path& project,
                                      const McpServerConfig& entry);

// How the user is asked: the question text in, the answer line out (none: no answer).
using ConsentPrompt = std::function<std::optional<std::string>(const std::string& question)>;

// "{notice} The project's .quorvel.toml asks to start the MCP server '{name}': {what}\n
//  Start it? [y/N] " where `what` is the URL, or the command and its arguments with the
// variables the entry sets.
[[nodiscard]] std::string consent_question(const McpServerConfig& entry);

// The servers that may start. Servers from the user's own files always may. A project's server
// may when the user agreed before; in an interactive run (`prompt` given) an entry not answered
// yet is asked about once and the answer kept. A headless run names the project's servers it
// leaves out in one warning on `warnings`.
[[nodiscard]] std::vector<McpServerConfig> servers_with_consent(
    std::vector<McpServerConfig> servers, const std::filesystem::path& project,
    McpConsentStore& store, const ConsentPrompt* prompt, std::ostream& warnings);

// Entries whose name is not letters, digits, "_" and "-" are left out, each with a warning on
// `warnings` that names it; the others keep their order.
[[nodiscard]] std::vector<McpServerConfig> servers_with_valid_names(
    std::vector<McpServerConfig> servers, std::ostream& warnings);

}  // namespace quorvel::cli
