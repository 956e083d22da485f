#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::platform {
class RandomSource;
}

namespace quorvel::mcp_client {

// The proof key of one sign-in (RFC 7636, method S256).
struct PkcePair {
  // 64 random bytes in base64url: 86 characters.
  std::string verifier;
  // The base64url SHA-256 digest of the verifier's text: 43 characters.
  std::string challenge;
  std::string method = "S256";
};

// The S256 challenge of a verifier; absent when no SHA-256 is to be had (the crypto library
// could not be loaded).
[[nodiscard]] std::optional<std::string> s256_challenge(std::string_view verifier);

// Absent as s256_challenge is.
[[nodiscard]] std::optional<PkcePair> pkce_pair(platform::RandomSource& random);

// 32 random bytes in base64url: 43 characters.
[[nodiscard]] std::string random_state(platform::RandomSource& random);

}  // namespace quorvel::mcp_client
