#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "mcp_client/mcp_server_config.h"
#include "mcp_client/oauth_error.h"
#include "platform/time_text.h"

namespace quorvel::mcp_client {

// A token from a sign-in, as its server's token file keeps it.
struct OAuthToken {
  std::string access_token;
  std::optional<std::string> token_type;
  // Kept, never used: there is no refresh request.
  std::optional<std::string> refresh_token;
  std::optional<platform::UtcTime> expires_at;
  // The address of the server the token was issued for (`token_binding_url`); the token goes
  // to that address only.
  std::optional<std::string> url;

  friend bool operator==(const OAuthToken&, const OAuthToken&) = default;
};

// The file text: one member per line in the order above, absent values as null, no line feed
// after the closing brace.
[[nodiscard]] std::string token_file_text(const OAuthToken& token);

// Reads a token file's text: one JSON object with a string "access_token"; "token_type",
// "refresh_token" and "url" strings or null; "expires_at" an RFC 3339 time or null; other
// members skipped; a repeated member or anything but white space after the object is an error.
[[nodiscard]] tl::expected<OAuthToken, OAuthError> token_from_json(std::string_view text);

// "{folder}/{name}.json"; none without a folder, and none for a name that is not a valid server
// name, so no name can lead the file out of the folder.
[[nodiscard]] std::optional<std::filesystem::path> token_file_path(
    const std::optional<std::filesystem::path>& folder, std::string_view server_name);

// The token file's folder and its parent, the credentials folder, hold secrets: neither they nor
// a token file are ever gone through as a link, which would lead a token (and its file mode)
// wherever the link points. A link in the place of one of them is set aside (with a warning) by
// load_token and save_token, and counts as nothing there.

// None when there is no such file; else the token, or Io (unreadable, not UTF-8) or Json.
[[nodiscard]] tl::expected<std::optional<OAuthToken>, OAuthError> load_token(
    const std::filesystem::path& path);

// Replaces the file as a whole, 0600 in 0700 folders (created as needed), under the file's lock
// (`<file>.lock`) after reading it again: a file that cannot be read is left in place (Io), and
// one that cannot be parsed is set aside first.
[[nodiscard]] tl::expected<void, OAuthError> save_token(const std::filesystem::path& path,
                                                        const OAuthToken& token);

// The stored token that `config` may use at `now`: only for a server with a URL and no token of
// its own, only when the file names exactly that server's address (`token_binding_url`; a file
// without one counts as none), and only while it has not expired.
// A file that cannot be read as a token is set aside (with a warning) so that the next sign-in
// does not overwrite what it held.
[[nodiscard]] std::optional<OAuthToken> usable_stored_token(
    const McpServerConfig& config, const std::optional<std::filesystem::path>& folder,
    platform::UtcTime now);

}  // namespace quorvel::mcp_client
