#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "cli/config/config_tables.h"

namespace quorvel::cli {

// What one consent covers: the project folder, the whole entry, and the content of the files in
// the project folder that its command or arguments name, so that a changed script is asked about
// again.
struct ConsentSubject {
  // A digest of all of it; empty when a named file cannot be read (too large, unreadable) or no
  // digest is to be had, and the entry is then asked about at every interactive start.
  std::string key;
  // The named files of the project that are there, as the question lists them.
  std::vector<std::string> files;
};

[[nodiscard]] ConsentSubject consent_subject(const std::filesystem::path& project,
                                             const McpServerConfig& entry);

// The user's agreements to MCP servers that a project's own .quorvel.toml names: such a file
// comes with the repository, so its servers start only once the user has agreed. Only agreement
// is kept ("mcp_consent.json" in the application folder, 0600): a refused server is asked about
// again at the next interactive start.
class McpConsentStore {
 public:
  // Reads the agreements; a file that cannot be parsed is set aside with a warning and the store
  // starts empty, and one kept before file contents counted holds nothing that is used. One that
  // cannot be read is left in place and never written over. Without a folder nothing is kept.
  explicit McpConsentStore(std::optional<std::filesystem::path> app_folder);

  [[nodiscard]] bool agreed(const ConsentSubject& subject) const;
  // Keeps the agreement: under the file's lock (`mcp_consent.json.lock`, taken after the question,
  // never across it) the file is read again and the agreement added to what other sessions kept
  // meanwhile. When the file cannot be read or written the user is told, and the agreement holds
  // for this run.
  void remember_agreement(const ConsentSubject& subject);

 private:
  tl::expected<void, std::string> keep_agreement(const std::string& key);

  std::optional<std::filesystem::path> path_;
  std::set<std::string> agreed_;
};

// Marks the servers of the project's own .quorvel.toml, which start only with consent, and has
// them start in the project folder, where their relative names were judged.
void mark_project_servers(std::vector<McpServerConfig>& servers,
                          const std::filesystem::path& project);

// How the user is asked: the question text in, the answer line out (none: no answer).
using ConsentPrompt = std::function<std::optional<std::string>(const std::string& question)>;

// "{notice} The project's .quorvel.toml asks to start the MCP server '{name}': {what}\n" then,
// when it names files of the project, "It runs files of this project; your answer covers them as
// they are now, not what they load: {files}\n", then "Start it? [y/N] ". `what` is the URL, or
// the command and its arguments with the variables the entry sets.
[[nodiscard]] std::string consent_question(const McpServerConfig& entry,
                                           const ConsentSubject& subject);

// The servers that may start. Servers from the user's own files always may. A project's server
// may when the user agreed to it as it is now; in an interactive run (`prompt` given) any other
// is asked about and an agreement kept. A headless run names the project's servers it leaves
// out in one warning on `warnings`.
[[nodiscard]] std::vector<McpServerConfig> servers_with_consent(
    std::vector<McpServerConfig> servers, const std::filesystem::path& project,
    McpConsentStore& store, const ConsentPrompt* prompt, std::ostream& warnings);

// Entries whose name is not letters, digits, "_" and "-" are left out, each with a warning on
// `warnings` that names it; the others keep their order.
[[nodiscard]] std::vector<McpServerConfig> servers_with_valid_names(
    std::vector<McpServerConfig> servers, std::ostream& warnings);

}  // namespace quorvel::cli
