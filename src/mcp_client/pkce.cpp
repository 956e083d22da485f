#include "mcp_client/pkce.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "platform/random_source.h"

namespace quorvel::mcp_client {
namespace {

std::string random_text(platform::RandomSource& random, std::size_t bytes) {
  std::array<std::byte, 64> buffer{};
  const auto used = std::span(buffer).first(bytes);
  random.fill(used);
  return base64url(used);
}

}  // namespace

std::string base64url(std::span<const std::byte> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  // Sign-in values are a few dozen bytes, far inside the int the call takes.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string s256_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(std::as_bytes(std::span(digest)));
}

PkcePair pkce_pair(platform::RandomSource& random) {
  PkcePair pair;
  pair.verifier = random_text(random, 64);
  pair.challenge = s256_challenge(pair.verifier);
  return pair;
}

std::string random_state(platform::RandomSource& random) {
  return random_text(random, 32);
}

}  // namespace quorvel::mcp_client
