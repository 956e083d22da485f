/*
 * Decides which configured MCP servers may start and keeps the user's answers about a project's
 * servers. Each server entry is turned into JSON, joined with the resolved project folder and
 * hashed. That digest keys a map of yes/no answers, which is loaded from a JSON file in the
 * application folder and rewritten to it. servers_with_consent looks each project entry up in the
 * store, asks through the prompt when no answer is kept, and remembers what the user typed.
 * servers_with_valid_names is a separate filter that looks only at the name.
 */
#include "cli/mcp_consent.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/mascot_glyph.h"
#include "mcp_client/tool_naming.h"
#include "platform/debug_text.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli {
namespace {

constexpr std::string_view kFileName = "mcp_consent.json";
// The most bytes read from the answers file: 4 << 20, that is 4 MiB.
constexpr std::size_t kMaxFileBytes = 4u << 20;

// Empty when no SHA-256 is to be had.
std::string sha256_hex(std::string_view data) {
  const auto digest = platform::sha256(data);
  if (!digest) return {};
  std::string hex;
  // Each digest byte becomes two lower-case hex digits, so a 32-byte SHA-256 digest gives a
  // 64-character key.
  for (const std::byte b : *digest) hex += fmt::format("{:02x}", static_cast<unsigned>(b));
  return hex;
}

// Every field that changes what is started or how it signs in goes into the text, in insertion
// order because this is ordered_json. A change to any of these fields therefore yields a new key
// and a new question; from_project is not part of it.
nlohmann::ordered_json entry_json(const McpServerConfig& entry) {
  nlohmann::ordered_json out;
  out["name"] = entry.name;
  // Absent optionals are written as null, so an absent command and an empty one give different
  // keys.
  out["command"] = entry.command ? nlohmann::ordered_json(*entry.command) : nullptr;
  out["args"] = entry.args;
  out["env"] = entry.env;
  out["url"] = entry.url ? nlohmann::ordered_json(*entry.url) : nullptr;
  out["token"] = entry.token ? nlohmann::ordered_json(*entry.token) : nullptr;
  out["startup_timeout_ms"] = entry.startup_timeout_ms;
  out["tool_timeout_ms"] = entry.tool_timeout_ms;
  out["disabled"] = entry.disabled;
  if (entry.oauth) {
    // A missing client secret is written as an empty string, so an absent secret and an empty one
    // give the same key.
    out["oauth"] = {{"client_id", entry.oauth->client_id},
                    {"client_secret", entry.oauth->client_secret.value_or("")},
                    {"auth_url", entry.oauth->auth_url},
                    {"token_url", entry.oauth->token_url},
                    {"scopes", entry.oauth->scopes},
                    {"redirect_port", entry.oauth->redirect_port}};
  }
  return out;
}

std::string shown_launch(const McpServerConfig& entry) {
  // A URL entry shows only its URL; a command entry shows the quoted command, or "(none)" without
  // one, then each quoted argument.
  if (entry.url) return platform::debug_quote(*entry.url);
  std::string line = entry.command ? platform::debug_quote(*entry.command) : std::string("(none)");
  for (const auto& arg : entry.args) line += " " + platform::debug_quote(arg);
  // The environment can change what the command does (NODE_OPTIONS, LD_PRELOAD): it is shown too.
  if (!entry.env.empty()) {
    line += " with";
    for (const auto& [name, value] : entry.env) {
      line += " " + platform::debug_quote(name) + "=" + platform::debug_quote(value);
    }
  }
  return line;
}

}  // namespace

void mark_project_servers(std::vector<McpServerConfig>& servers) {
  for (auto& server : servers) server.from_project = true;
}

std::string consent_key(const std::filesystem::path& project, const McpServerConfig& entry) {
  std::error_code ec;
  // weakly_canonical resolves the folder even when its tail does not exist; on error the path is
  // used as given, so a key can still be made.
  auto folder = std::filesystem::weakly_canonical(project, ec);
  if (ec) folder = project;
  // The NUL byte separates the folder from the entry text, so the two parts cannot run together
  // into the same string. The replace handler makes dump write a substitute for invalid UTF-8
  // rather than throw.
  const std::string text =
      folder.native() + '\0' +
      entry_json(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Empty when platform::sha256 gives nothing; answer and remember then treat the entry as having
  // no key.
  return sha256_hex(text);
}

McpConsentStore::McpConsentStore(std::optional<std::filesystem::path> app_folder) {
  // With no application folder path_ stays empty, and answers live only in memory for this run.
  if (!app_folder) return;
  path_ = *app_folder / kFileName;
  auto text = platform::read_file_if_exists(*path_, kMaxFileBytes);
  // A read error leaves the store empty but the file where it is; only content of the wrong shape
  // is set aside below.
  if (!text) {
    platform::log_warn("quorvel", "cannot read {}: {}", platform::display_path(*path_),
                       text.error().message);
    return;
  }
  // No file yet: the store starts with no answers.
  if (!*text) return;
  // Parsing without exceptions yields a discarded value on bad JSON. That value is not an object,
  // so such a file is set aside like one without an "answers" object.
  const auto parsed = nlohmann::json::parse(**text, nullptr, false);
  const auto entries = parsed.is_object() ? parsed.find("answers") : parsed.end();
  if (entries == parsed.end() || !entries->is_object()) {
    (void)platform::set_aside(*path_, "the MCP server answers cannot be read");
    return;
  }
  // Entries whose "agreed" is missing or not a boolean are skipped one by one; the rest still
  // load.
  for (const auto& [key, value] : entries->items()) {
    if (value.is_object() && value.contains("agreed") && value["agreed"].is_boolean()) {
      answers_[key] = value["agreed"].get<bool>();
    }
  }
}

std::optional<bool> McpConsentStore::answer(const std::filesystem::path& project,
                                            const McpServerConfig& entry) const {
  // Without a key the entry cannot be told from another: it is asked about again.
  const auto key = consent_key(project, entry);
  if (key.empty()) return std::nullopt;
  auto found = answers_.find(key);
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

void McpConsentStore::remember(const std::filesystem::path& project, const McpServerConfig& entry,
                               bool agreed) {
  const auto key = consent_key(project, entry);
  if (key.empty()) return;
  // The in-memory answer is set first, so it holds for the rest of the run even when writing fails
  // below.
  answers_[key] = agreed;
  if (!path_) return;
  // The whole map is written each time, answers loaded at start included, rather than only the new
  // one.
  nlohmann::json out = {{"answers", nlohmann::json::object()}};
  for (const auto& [key, value] : answers_) out["answers"][key] = {{"agreed", value}};
  if (auto made = platform::create_private_dirs(path_->parent_path()); !made) {
    platform::log_warn("quorvel", "cannot keep the MCP server answer: {}", made.error().message);
    return;
  }
  // The file is written with mode 0600, so only its owner can read and write it.
  auto written = platform::write_file_atomic(*path_, out.dump(2) + "\n", 0600);
  if (!written) {
    platform::log_warn("quorvel", "cannot keep the MCP server answer: {}", written.error().message);
  }
}

std::string consent_question(const McpServerConfig& entry) {
  return fmt::format(
      "{} The project's .quorvel.toml asks to start the MCP server {}: {}\nStart it? [y/N] ",
      mascot_glyph(GlyphRole::Notice), platform::debug_quote(entry.name), shown_launch(entry));
}

std::vector<McpServerConfig> servers_with_consent(std::vector<McpServerConfig> servers,
                                                  const std::filesystem::path& project,
                                                  McpConsentStore& store,
                                                  const ConsentPrompt* prompt,
                                                  std::ostream& warnings) {
  std::vector<McpServerConfig> allowed;
  std::vector<std::string> left_out;
  // Entries are moved out of `servers` into `allowed`, or only their quoted name into `left_out`,
  // so the input is consumed.
  for (auto& entry : servers) {
    // A disabled entry starts nothing, so there is nothing to agree to.
    if (!entry.from_project || entry.disabled) {
      allowed.push_back(std::move(entry));
      continue;
    }
    // A kept answer, yes or no, is used without asking; only an entry with no kept answer reaches
    // the prompt.
    auto agreed = store.answer(project, entry);
    if (!agreed && prompt != nullptr) {
      const auto line = (*prompt)(consent_question(entry));
      // A prompt that gives no line leaves the entry unanswered. It is left out now and nothing is
      // remembered, so it is asked about again in a later run.
      if (line) {
        // For example " Yes\n" trims and lowers to "yes" and agrees. "n", an empty line or
        // anything else is a refusal and is remembered as one.
        const std::string answer =
            platform::to_lower(platform::trim_white_space(platform::lossy_utf8(*line)));
        agreed = answer == "y" || answer == "yes";
        store.remember(project, entry, *agreed);
      }
    }
    if (agreed.value_or(false)) {
      allowed.push_back(std::move(entry));
    } else {
      left_out.push_back(platform::debug_quote(entry.name));
    }
  }
  // An interactive run leaves entries out without this warning, since the user has just answered
  // for each of them.
  if (!left_out.empty() && prompt == nullptr) {
    warnings << mascot_glyph(GlyphRole::Notice)
             << " warning: not starting the MCP servers of this project's .quorvel.toml that you "
                "have not agreed to: "
             << fmt::format("{}", fmt::join(left_out, ", "))
             << " (run quorvel interactively here to answer)\n";
  }
  return allowed;
}

std::vector<McpServerConfig> servers_with_valid_names(std::vector<McpServerConfig> servers,
                                                      std::ostream& warnings) {
  std::vector<McpServerConfig> kept;
  for (auto& entry : servers) {
    // Entries that pass keep their relative order; each failing entry gets its own warning line.
    if (mcp_client::is_valid_server_name(entry.name)) {
      kept.push_back(std::move(entry));
      continue;
    }
    warnings << mascot_glyph(GlyphRole::Notice) << " warning: skipping the MCP server "
             << platform::debug_quote(entry.name)
             << ": a server name may hold only letters, digits, \"_\" and \"-\"\n";
  }
  return kept;
}

}  // namespace quorvel::cli
