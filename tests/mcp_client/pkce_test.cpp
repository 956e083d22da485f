// The proof key of a sign-in: RFC 7636's own example, and fresh values of the right form.
#include "mcp_client/pkce.h"

#include <gtest/gtest.h>

#include <array>

#include "fake_authorization_server.h"
#include "platform/base64.h"
#include "platform/random_source.h"

namespace quorvel::mcp_client {
namespace {

// RFC 7636, Appendix B.
constexpr std::array<unsigned char, 32> kAppendixBBytes = {
    116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
    22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
constexpr const char* kAppendixBVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kAppendixBChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

bool url_safe(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

TEST(PkceTest, TheAppendixBExampleComesOutAsTheRfcWritesIt) {
  EXPECT_EQ(platform::base64url(std::as_bytes(std::span(kAppendixBBytes))), kAppendixBVerifier);
  EXPECT_EQ(s256_challenge(kAppendixBVerifier), kAppendixBChallenge);
  // The fake authorisation server that the sign-in tests use judges by the same example.
  EXPECT_TRUE(testing::s256_matches(kAppendixBVerifier, kAppendixBChallenge));
  EXPECT_FALSE(testing::s256_matches(std::string(kAppendixBVerifier) + "x", kAppendixBChallenge));
}

TEST(PkceTest, FreshValuesHaveTheirLengthsAndDiffer) {
  auto& random = platform::system_random();
  const PkcePair first = pkce_pair(random).value();
  const PkcePair second = pkce_pair(random).value();
  EXPECT_EQ(first.verifier.size(), 86u);
  EXPECT_EQ(first.challenge.size(), 43u);
  EXPECT_EQ(first.method, "S256");
  EXPECT_TRUE(url_safe(first.verifier) && url_safe(first.challenge)) << first.verifier;
  EXPECT_EQ(first.challenge, s256_challenge(first.verifier));
  EXPECT_NE(first.verifier, second.verifier);
  const std::string state = random_state(random);
  EXPECT_EQ(state.size(), 43u);
  EXPECT_TRUE(url_safe(state));
  EXPECT_NE(state, random_state(random));
}

}  // namespace
}  // namespace quorvel::mcp_client
