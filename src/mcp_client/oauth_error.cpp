/*
 * Renders OAuth errors as text and trims text chosen by a peer to one printable line of limited
 * length.
 */
#include "mcp_client/oauth_error.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace quorvel::mcp_client {

std::string OAuthError::display() const {
  switch (kind) {
    case Kind::Network:
      return fmt::format("network error: {}", detail);
    case Kind::Url:
      return fmt::format("URL error: {}", detail);
    case Kind::Io:
      return fmt::format("I/O error: {}", detail);
    case Kind::Json:
      return fmt::format("JSON error: {}", detail);
    case Kind::AuthorizationFailed:
      return fmt::format("authorization failed: {}", detail);
    case Kind::ListenerTimedOut:
      return "listener timed out";
    // Shutdown, like any value outside the enum, reaches the "shutdown" return below.
    case Kind::Shutdown:
      break;
  }
  return "shutdown";
}

std::string short_peer_text(std::string_view text, std::size_t max_chars) {
  const std::string valid = platform::lossy_utf8(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Only lead bytes are counted, so the
    // cut lands on a character boundary.
    const bool starts_char = (byte & 0xC0) != 0x80;
    // With max_chars 3, "abcd" stops at the lead byte of "d" and gives "abc...". Text of exactly 3
    // characters comes back with no dots.
    if (starts_char && chars++ == max_chars) return out + "...";
    // Continuation bytes are at least 0x80, so only ASCII control bytes become blanks, and
    // multibyte characters pass through whole.
    out.push_back(byte < 0x20 || byte == 0x7F ? ' ' : valid[i]);
  }
  return out;
}

}  // namespace quorvel::mcp_client
