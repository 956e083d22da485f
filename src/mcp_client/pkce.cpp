/*
 * Makes the random values of a PKCE sign-in. Bytes from the caller's RandomSource are written out
 * as base64url text. The verifier's challenge is the base64url SHA-256 digest of that text, and
 * when no digest can be made, the whole pair comes back absent.
 */
#include "mcp_client/pkce.h"

#include <array>

#include "platform/base64.h"
#include "platform/random_source.h"
#include "platform/sha256.h"

namespace quorvel::mcp_client {
namespace {

// Only the first `bytes` bytes of the 64-byte buffer are filled and encoded; callers ask for 64 or
// 32.
std::string random_text(platform::RandomSource& random, std::size_t bytes) {
  std::array<std::byte, 64> buffer{};
  const auto used = std::span(buffer).first(bytes);
  random.fill(used);
  return platform::base64url(used);
}

}  // namespace

std::optional<std::string> s256_challenge(std::string_view verifier) {
  const auto digest = platform::sha256(verifier);
  if (!digest) return std::nullopt;
  return platform::base64url(*digest);
}

std::optional<PkcePair> pkce_pair(platform::RandomSource& random) {
  PkcePair pair;
  pair.verifier = random_text(random, 64);
  auto challenge = s256_challenge(pair.verifier);
  if (!challenge) return std::nullopt;
  pair.challenge = std::move(*challenge);
  return pair;
}

std::string random_state(platform::RandomSource& random) {
  return random_text(random, 32);
}

}  // namespace quorvel::mcp_client
