/*
 * Keeps OAuth tokens as one JSON file per server, under private folders that are never entered
 * through a link. token_file_text writes the text and token_from_json reads it back, walking a
 * strict JSON reader and rejecting duplicate keys. load_token first moves aside any link at the
 * credentials folder, the server folder or the file, then reads a size-bounded regular file and
 * checks its UTF-8. save_token makes the folders 0700, tightens an existing file to 0600, takes
 * the file's lock, reloads the file to decide whether it may be replaced, and writes atomically.
 * usable_stored_token accepts a loaded token only for its own server's address and only before it
 * expires.
 */
#include "mcp_client/token_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "lm_bridge/strict_json_document.h"
#include "mcp_client/oauth_urls.h"
#include "mcp_client/tool_naming.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::mcp_client {
namespace {

namespace fs = std::filesystem;
using conversation::strict_json::Reader;
using conversation::strict_json::Token;
using conversation::strict_json::TokenKind;

// Far above any real token file.
constexpr std::size_t kMaxTokenFileBytes = 1u << 20;

// Gives null when the value is absent. ensure_ascii is off, and invalid UTF-8 is replaced instead
// of throwing, so a bad byte in a token cannot stop the file from being written.
std::string json_text(const std::optional<std::string>& value) {
  if (!value) return "null";
  return nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the token at i as an optional string: null gives none, a string gives its text, and any
// other kind is a Json error that names key.
tl::expected<std::optional<std::string>, OAuthError> optional_string(const Reader& reader,
                                                                     std::size_t i,
                                                                     std::string_view key) {
  const Token& node = reader.at(i);
  if (node.kind == TokenKind::Null) return std::nullopt;
  if (node.kind == TokenKind::String) return std::string(reader.text(i));
  return tl::unexpected(OAuthError::json(fmt::format("\"{}\" must be a string or null", key)));
}

bool is_link(const fs::path& path) {
  struct stat info {};
  // lstat rather than stat, so the link itself is seen and not its target; a path that cannot be
  // examined counts as no link.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// False when a link is there and stays there.
bool set_aside_link(const fs::path& path) {
  // A missing path or a non-link passes unchanged.
  if (!is_link(path)) return true;
  return platform::set_aside(path, "a link is not followed in the credentials folder").has_value();
}

// `folder` as a real folder of ours: a link there is set aside, a missing folder made, and the
// folder closed to others.
tl::expected<void, OAuthError> private_real_folder(const fs::path& folder) {
  if (!set_aside_link(folder)) {
    return tl::unexpected(OAuthError::io(
        fmt::format("{} is a link that cannot be moved aside", platform::display_path(folder))));
  }
  // EEXIST is accepted because the folder may already exist; whether it really is a folder is
  // checked next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(OAuthError::io(
        fmt::format("cannot create {}: {}", platform::display_path(folder), std::strerror(errno))));
  }
  struct stat info {};
  // lstat again: anything other than a directory here, including a link that appeared after the
  // set-aside, fails instead of being used.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return tl::unexpected(
        OAuthError::io(fmt::format("{} is not a folder", platform::display_path(folder))));
  }
  (void)::chmod(folder.c_str(), 0700);
  return {};
}

}  // namespace

std::string token_file_text(const OAuthToken& token) {
  std::optional<std::string> expires;
  if (token.expires_at) expires = platform::format_rfc3339(*token.expires_at);
  // The doubled braces are fmt escapes for literal braces. Each value goes through json_text, so a
  // missing expiry or URL is written as null.
  return fmt::format(
      "{{\n  \"access_token\": {},\n  \"token_type\": {},\n  \"refresh_token\": {},\n  "
      "\"expires_at\": {},\n  \"url\": {}\n}}",
      json_text(token.access_token), json_text(token.token_type), json_text(token.refresh_token),
      json_text(expires), json_text(token.url));
}

tl::expected<OAuthToken, OAuthError> token_from_json(std::string_view text) {
  auto document = lm_bridge::read_json_document(text);
  if (!document) return tl::unexpected(OAuthError::json(document.error().message));
  const conversation::strict_json::Reader reader(*document);
  // Only an object is accepted at the first token, so an array or a bare string fails here.
  if (reader.at(0).kind != TokenKind::BeginObject) {
    return tl::unexpected(OAuthError::json("a token file holds one JSON object"));
  }
  OAuthToken token;
  bool has_access_token = false;
  std::set<std::string_view> seen;
  // k walks the keys: each value sits at k+1, and reader.next(k+1) steps over that value, nested
  // or not, to the next key or to the closing brace.
  for (std::size_t k = 1; reader.at(k).kind != TokenKind::EndObject; k = reader.next(k + 1)) {
    const std::string_view key = reader.text(k);
    const Token& value = reader.at(k + 1);
    // seen holds views into the document's text, which stays alive for the whole loop. A second
    // "url", for example, fails the file instead of one of the two values silently winning.
    if (!seen.insert(key).second) {
      return tl::unexpected(OAuthError::json(fmt::format("duplicate key \"{}\"", key)));
    }
    if (key == "access_token") {
      if (value.kind != TokenKind::String) {
        return tl::unexpected(OAuthError::json("\"access_token\" must be a string"));
      }
      token.access_token = reader.text(k + 1);
      has_access_token = true;
    } else if (key == "token_type" || key == "refresh_token" || key == "url") {
      auto text_value = optional_string(reader, k + 1, key);
      if (!text_value) return tl::unexpected(std::move(text_value.error()));
      // One branch serves three members; the reference picks the field that matches key.
      auto& field = key == "token_type"      ? token.token_type
                    : key == "refresh_token" ? token.refresh_token
                                             : token.url;
      field = std::move(*text_value);
    } else if (key == "expires_at") {
      auto text_value = optional_string(reader, k + 1, key);
      if (!text_value) return tl::unexpected(std::move(text_value.error()));
      // A null expires_at leaves the token without an expiry, the same as an absent member.
      if (*text_value) {
        auto time = platform::parse_rfc3339(**text_value);
        if (!time) {
          return tl::unexpected(
              OAuthError::json(fmt::format("\"expires_at\" is not a time: {}", time.error())));
        }
        token.expires_at = *time;
      }
    }
  }
  // Unknown keys are skipped without any check; access_token is the only member that must be
  // present.
  if (!has_access_token) return tl::unexpected(OAuthError::json("missing \"access_token\""));
  return token;
}

std::optional<fs::path> token_file_path(const std::optional<fs::path>& folder,
                                        std::string_view server_name) {
  // A name that is not a valid server name gets no path, which keeps the file inside folder.
  if (!folder || !is_valid_server_name(server_name)) return std::nullopt;
  return *folder / fmt::format("{}.json", server_name);
}

tl::expected<std::optional<OAuthToken>, OAuthError> load_token(const fs::path& path) {
  const fs::path folder = path.parent_path();
  // Covers the credentials folder, the server folder and the file itself, so reading never passes
  // through a link at any of the three.
  for (const fs::path& place : {folder.parent_path(), folder, path}) {
    if (!set_aside_link(place)) {
      return tl::unexpected(OAuthError::io(
          fmt::format("{} is a link that cannot be moved aside", platform::display_path(place))));
    }
  }
  // If the file's status cannot be obtained, the token is reported as absent rather than as an
  // error.
  std::error_code code;
  (void)fs::status(path, code);
  if (code) return std::nullopt;
  auto text = platform::read_regular_file(path, kMaxTokenFileBytes);
  if (!text) return tl::unexpected(OAuthError::io(std::move(text.error().message)));
  // No text means the path holds something other than a regular file.
  if (!*text) {
    return tl::unexpected(
        OAuthError::io(fmt::format("{} is not a regular file", platform::display_path(path))));
  }
  if (!platform::is_valid_utf8(**text)) {
    return tl::unexpected(
        OAuthError::io(fmt::format("{} is not valid UTF-8", platform::display_path(path))));
  }
  auto token = token_from_json(**text);
  if (!token) return tl::unexpected(std::move(token.error()));
  return std::move(*token);
}

// The order matters: folders first, then the file's link check and mode, then the lock. The file
// is reloaded only under the lock, so the decision to overwrite sees the file as it is at write
// time.
tl::expected<void, OAuthError> save_token(const fs::path& path, const OAuthToken& token) {
  const fs::path folder = path.parent_path();
  const fs::path credentials = folder.parent_path();
  // Above the credentials folder the folders are the user's to arrange, links and all.
  if (auto made = platform::create_private_dirs(credentials.parent_path()); !made) {
    return tl::unexpected(OAuthError::io(std::move(made.error().message)));
  }
  // The credentials folder and the server folder are each made real and private in turn, and the
  // first failure is returned unchanged.
  for (const fs::path& place : {credentials, folder}) {
    if (auto made = private_real_folder(place); !made) return made;
  }
  if (!set_aside_link(path)) {
    return tl::unexpected(OAuthError::io(
        fmt::format("{} is a link that cannot be moved aside", platform::display_path(path))));
  }
  // The file keeps the mode it has, so a token file loosened by hand is closed again first.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      fd >= 0) {
    // O_NOFOLLOW keeps the open from following a link that appeared after the check, and
    // O_NONBLOCK keeps it from hanging on a FIFO. UniqueFd closes the descriptor at scope end. If
    // the open fails, for example because there is no file yet, the mode step is skipped without
    // error.
    const platform::UniqueFd file(fd);
    struct stat info {};
    // Only a regular file has its mode changed to 0600.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) (void)::fchmod(fd, 0600);
  }
  // Another run may sign in to the same server meanwhile: the file is looked at again under its
  // lock, so that a file that cannot be read (as opposed to one that cannot be parsed) is never
  // written over, and two sign-ins replace the file one after the other.
  fs::path lock_path = path;
  lock_path += ".lock";
  auto held = platform::FileLock::acquire(lock_path);
  if (!held) return tl::unexpected(OAuthError::io(std::move(held.error().message)));
  // An absent file gives none and the write goes ahead. A Json error means the file was read but
  // not understood, so it is set aside with its error before being replaced. Any other error stops
  // the save.
  auto stored = load_token(path);
  if (!stored) {
    if (stored.error().kind != OAuthError::Kind::Json) {
      return tl::unexpected(
          OAuthError::io(fmt::format("{} cannot be read ({}), so it is left as it is",
                                     platform::display_path(path), stored.error().display())));
    }
    (void)platform::set_aside(path, stored.error().display());
  }
  if (auto written = platform::write_file_atomic(path, token_file_text(token), 0600); !written) {
    return tl::unexpected(OAuthError::io(std::move(written.error().message)));
  }
  return {};
}

std::optional<OAuthToken> usable_stored_token(const McpServerConfig& config,
                                              const std::optional<fs::path>& folder,
                                              platform::UtcTime now) {
  // A server with a token in its config, or one without a URL, never uses a stored token.
  if (config.token || !config.url) return std::nullopt;
  const auto path = token_file_path(folder, config.name);
  if (!path) return std::nullopt;
  auto loaded = load_token(*path);
  if (!loaded) {
    // A Json error means the content is unusable, so the file is set aside and a later sign-in
    // will not write over it; any other failure only logs a warning and leaves the file in place.
    if (loaded.error().kind == OAuthError::Kind::Json) {
      (void)platform::set_aside(*path, loaded.error().display());
    } else {
      platform::log_warn("mcp_client::manager", "cannot read the token file of MCP server '{}': {}",
                         config.name, loaded.error().display());
    }
    return std::nullopt;
  }
  if (!*loaded) return std::nullopt;
  OAuthToken& token = **loaded;
  // A file from before tokens were tied to their server's address, or one for another address
  // (another path on the same host included) that an entry of the same name used, is not this
  // server's token.
  const auto bound = token_binding_url(*config.url);
  // The comparison is exact on the binding URL; if the config URL yields no binding, no stored
  // token is used.
  if (!token.url || !bound || *token.url != *bound) return std::nullopt;
  // An expiry equal to now already counts as expired; a token without expires_at is never refused
  // for age here.
  if (token.expires_at && *token.expires_at <= now) return std::nullopt;
  return std::move(token);
}

}  // namespace quorvel::mcp_client
