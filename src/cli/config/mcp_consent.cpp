#include "cli/config/mcp_consent.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/base/mascot_glyph.h"
#include "cli/base/project_folder.h"
#include "mcp_client/tool_naming.h"
#include "platform/debug_text.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/notice.h"
#include "platform/path_confinement.h"
#include "platform/sha256.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli {
namespace {

constexpr std::string_view kFileName = "mcp_consent.json";
constexpr std::size_t kMaxConsentFileBytes = 4u << 20;
constexpr std::string_view kKeyTag = "with-file-contents";
// A named file larger than this is not hashed; its entry is asked about at every start instead.
constexpr std::size_t kMaxNamedFileBytes = 256u << 20;

// Empty when no SHA-256 is to be had.
std::string sha256_hex(std::string_view data) {
  const auto digest = platform::sha256(data);
  if (!digest) return {};
  std::string hex;
  for (const std::byte b : *digest) hex += fmt::format("{:02x}", static_cast<unsigned>(b));
  return hex;
}

nlohmann::ordered_json entry_json(const McpServerConfig& entry) {
  nlohmann::ordered_json out;
  out["name"] = entry.name;
  out["command"] = entry.command ? nlohmann::ordered_json(*entry.command) : nullptr;
  out["args"] = entry.args;
  out["env"] = entry.env;
  out["url"] = entry.url ? nlohmann::ordered_json(*entry.url) : nullptr;
  out["token"] = entry.token ? nlohmann::ordered_json(*entry.token) : nullptr;
  out["startup_timeout_ms"] = entry.startup_timeout_ms;
  out["tool_timeout_ms"] = entry.tool_timeout_ms;
  out["disabled"] = entry.disabled;
  if (entry.oauth) {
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

// The files of the project that the command and arguments name, each as it enters the key.
struct NamedFiles {
  std::string key_text;
  std::vector<std::string> shown;
  bool readable = true;
};

// A text names a file of the project when, taken from the project folder, it is spelled inside
// it: "./srv.sh", "server.js", an absolute path below the folder. Names that lead nowhere enter
// the key too, so a file put there later is a change; a link that leaves the folder enters it by
// where it leads, without being read.
NamedFiles named_project_files(const std::filesystem::path& project, const McpServerConfig& entry) {
  NamedFiles named;
  if (!entry.command) return named;
  std::vector<std::string_view> texts = {*entry.command};
  for (const auto& arg : entry.args) texts.push_back(arg);
  std::set<std::filesystem::path> seen;
  for (const std::string_view text : texts) {
    if (text.empty()) continue;
    const auto path = in_project_folder(project, std::filesystem::path(text)).lexically_normal();
    if (path == project || !lies_within(path, project) || !seen.insert(path).second) continue;
    const std::string relative = path.lexically_relative(project).native();
    named.key_text += '\0' + relative + '\0';
    if (!platform::stays_inside(path, project)) {
      std::error_code ec;
      named.key_text += "leads to " + std::filesystem::weakly_canonical(path, ec).native();
      continue;
    }
    auto content = platform::read_regular_file(path, kMaxNamedFileBytes);
    if (!content) {
      const int code = content.error().code;
      if (code == ENOENT || code == ENOTDIR || code == EISDIR) {
        named.key_text += code == EISDIR ? "folder" : "nothing";
      } else {
        named.readable = false;
      }
      continue;
    }
    if (!*content) {
      named.key_text += "not a regular file";
      continue;
    }
    const std::string digest = sha256_hex(**content);
    if (digest.empty()) named.readable = false;
    named.key_text += digest;
    named.shown.push_back(platform::debug_quote(platform::lossy_utf8(relative)));
  }
  return named;
}

struct ConsentReadFailure {
  std::string text;
  // Read but not an answers file: it may be set aside. A file that could not be read is kept.
  bool bad_content = false;
  // Not a regular file (a FIFO, a folder, a device): neither read nor to be written over.
  bool not_regular = false;
};

// Keeps the strings of the top-level object's "agreed" array as the parser meets them, and
// nothing else: a file of 4 MiB of empty arrays cost 150 MiB as a tree. What a tree would keep is
// kept: the last "agreed" member wins, and one that is no array means none.
class AgreedStrings : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 2 && in_agreed_) agreed_.insert(std::move(text));
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object_ = true;
    return open();
  }
  bool key(string_t& name) override {
    at_agreed_ = depth_ == 1 && name == "agreed";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    const bool agreed_list = at_agreed_ && depth_ == 1;
    if (!open()) return false;
    if (agreed_list) in_agreed_ = true;
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

  bool is_object() const { return is_object_; }
  std::set<std::string> take() { return std::move(agreed_); }

 private:
  // A value that is a member of the top-level object: a new "agreed" member replaces the last.
  bool value() {
    if (depth_ == 1 && at_agreed_) {
      agreed_.clear();
      at_agreed_ = false;
    }
    return true;
  }
  bool open() {
    value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) in_agreed_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool is_object_ = false;
  bool at_agreed_ = false;
  bool in_agreed_ = false;
  std::set<std::string> agreed_;
};

// The agreements a consent file's text holds: any JSON object, whose "agreed" member lists them;
// entries that are not strings are skipped, and an object without such a list holds none.
tl::expected<std::set<std::string>, ConsentReadFailure> consent_parse_agreements(
    std::string_view text) {
  AgreedStrings strings;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &strings);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !strings.is_object()) {
    return tl::unexpected(ConsentReadFailure{"not a JSON object", true});
  }
  return strings.take();
}

// The agreements the file holds; none for a missing file or one of the earlier form.
tl::expected<std::set<std::string>, ConsentReadFailure> consent_read_agreements(
    const std::filesystem::path& path) {
  auto text = platform::read_file_if_exists(path, kMaxConsentFileBytes);
  if (!text) {
    return tl::unexpected(
        ConsentReadFailure{text.error().message, false, text.error().not_regular});
  }
  std::set<std::string> agreed;
  if (!*text) return agreed;
  return consent_parse_agreements(**text);
}

}  // namespace

void mark_project_servers(std::vector<McpServerConfig>& servers,
                          const std::filesystem::path& project) {
  const auto folder = absolute_folder(project);
  for (auto& server : servers) {
    server.from_project = true;
    server.working_directory = folder;
  }
}

ConsentSubject consent_subject(const std::filesystem::path& project, const McpServerConfig& entry) {
  const auto folder = absolute_folder(project);
  NamedFiles named = named_project_files(folder, entry);
  std::error_code ec;
  auto identity = std::filesystem::weakly_canonical(folder, ec);
  if (ec) identity = folder;
  // The tag keeps keys of the form that did not count file contents from matching.
  const std::string text =
      std::string(kKeyTag) + '\0' + identity.native() + '\0' +
      entry_json(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      named.key_text;
  ConsentSubject subject;
  if (named.readable) subject.key = sha256_hex(text);
  subject.files = std::move(named.shown);
  return subject;
}

McpConsentStore::McpConsentStore(std::optional<std::filesystem::path> app_folder) {
  if (!app_folder) return;
  path_ = *app_folder / kFileName;
  auto stored = consent_read_agreements(*path_);
  if (!stored) {
    if (stored.error().bad_content) {
      (void)platform::set_aside(*path_, "the MCP server answers cannot be read");
    } else if (stored.error().not_regular) {
      // A FIFO or device was not read, and no answer given now is written over it.
      platform::notify_not_regular_store(*path_);
    } else {
      // Left as it is: the answers in it may still be read once whatever keeps it from us has
      // gone, so no answer given now is written over them.
      platform::log_warn("quorvel", "cannot read {}: {}", platform::display_path(*path_),
                         stored.error().text);
    }
    return;
  }
  agreed_ = std::move(*stored);
}

bool McpConsentStore::agreed(const ConsentSubject& subject) const {
  return !subject.key.empty() && agreed_.contains(subject.key);
}

void McpConsentStore::remember_agreement(const ConsentSubject& subject) {
  if (subject.key.empty() || !agreed_.insert(subject.key).second || !path_) return;
  auto kept = keep_agreement(subject.key);
  if (!kept) {
    platform::notify_user("quorvel",
                          fmt::format("cannot keep the MCP server answer, which holds for this run "
                                      "only: {}",
                                      kept.error()));
  }
}

tl::expected<void, std::string> McpConsentStore::keep_agreement(const std::string& key) {
  if (auto made = platform::create_private_dirs(path_->parent_path()); !made)
    return tl::unexpected(made.error().message);
  // Other sessions agree to their projects' servers meanwhile: the file is read again under its
  // lock and this answer added to what it holds, never written from what was read at start.
  std::filesystem::path lock_path = *path_;
  lock_path += ".lock";
  auto held = platform::FileLock::acquire(lock_path);
  if (!held) return tl::unexpected(held.error().message);
  auto stored = consent_read_agreements(*path_);
  std::set<std::string> agreed;
  if (stored) {
    agreed = std::move(*stored);
  } else if (stored.error().bad_content) {
    (void)platform::set_aside(*path_, "the MCP server answers cannot be read");
  } else {
    return tl::unexpected(fmt::format("{} cannot be read ({}), so it is left as it is",
                                      platform::display_path(*path_), stored.error().text));
  }
  agreed.insert(key);
  const nlohmann::json out = {{"agreed", agreed}};
  auto written = platform::write_file_atomic(*path_, out.dump(2) + "\n", 0600);
  if (!written) return tl::unexpected(written.error().message);
  agreed_.merge(agreed);
  return {};
}

std::string consent_question(const McpServerConfig& entry, const ConsentSubject& subject) {
  std::string files;
  if (!subject.files.empty()) {
    files = fmt::format(
        "It runs files of this project; your answer covers them as they are now, not what they "
        "load: {}\n",
        fmt::join(subject.files, ", "));
  }
  return fmt::format(
      "{} The project's .quorvel.toml asks to start the MCP server {}: {}\n{}Start it? [y/N] ",
      mascot_glyph(GlyphRole::Notice), platform::debug_quote(entry.name), shown_launch(entry),
      files);
}

std::vector<McpServerConfig> servers_with_consent(std::vector<McpServerConfig> servers,
                                                  const std::filesystem::path& project,
                                                  McpConsentStore& store,
                                                  const ConsentPrompt* prompt,
                                                  std::ostream& warnings) {
  std::vector<McpServerConfig> allowed;
  std::vector<std::string> left_out;
  for (auto& entry : servers) {
    // A disabled entry starts nothing, so there is nothing to agree to.
    if (!entry.from_project || entry.disabled) {
      allowed.push_back(std::move(entry));
      continue;
    }
    const ConsentSubject subject = consent_subject(project, entry);
    bool agreed = store.agreed(subject);
    if (!agreed && prompt != nullptr) {
      const auto line = (*prompt)(consent_question(entry, subject));
      const std::string answer =
          line ? platform::to_lower(platform::trim_white_space(platform::lossy_utf8(*line)))
               : std::string();
      agreed = answer == "y" || answer == "yes";
      if (agreed) store.remember_agreement(subject);
    }
    if (agreed) {
      allowed.push_back(std::move(entry));
    } else {
      left_out.push_back(platform::debug_quote(entry.name));
    }
  }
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
