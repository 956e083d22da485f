// Base64 and SHA-256 against the RFCs' own examples and, over every length a padding case can
// take, against the crypto library the program no longer links.
#include "platform/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string>

#include "platform/sha256.h"

namespace quorvel::platform {
namespace {

// Each pair is an input and the exact text it must encode to; the lengths 0 to 6 give every
// remainder of the length modulo 3 twice, so each padding case ("==", "=", none) is seen both
// alone and after a full group.
TEST(Base64Test, Rfc4648Examples) {
  const std::array<std::pair<std::string_view, std::string_view>, 7> cases = {{
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  }};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64(bytes), text) << bytes;
}

TEST(Base64Test, EveryByteValueAndLengthMatchesTheReference) {
  std::string bytes;
  // Since 167 is odd, multiplying by it permutes the values modulo 256, so the first 256 bytes
  // hold every byte value once; the lengths up to 300 then also cover every remainder modulo 3.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 167 + 13) & 0xff);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string_view part(bytes.data(), length);
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, e.g.
    // length 4 needs 4 * 2 + 1 = 9 bytes.
    std::string reference(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                  reinterpret_cast<const unsigned char*>(part.data()),
                                  static_cast<int>(length));
    // The returned count leaves out the NUL, so resizing to it drops the terminator before
    // comparing.
    reference.resize(static_cast<std::size_t>(n));
    ASSERT_EQ(base64(part), reference) << length;
  }
  // Appending keeps what was there.
  std::string url = "data:image/png;base64,";
  append_base64(url, "foobar");
  EXPECT_EQ(url, "data:image/png;base64,Zm9vYmFy");
}

TEST(Base64Test, UrlFormHasNoPaddingAndTheUrlSafeLetters) {
  const std::array<unsigned char, 4> bytes = {0xfb, 0xff, 0xbf, 0x01};
  // These bytes are chosen so the standard form uses both '+' and '/' and ends in padding; the URL
  // form must swap those two letters and drop the "==".
  EXPECT_EQ(base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), 4)), "+/+/AQ==");
  EXPECT_EQ(base64url(std::as_bytes(std::span(bytes))), "-_-_AQ");
}

TEST(Sha256Test, KnownDigestsAndTheReferenceAgree) {
  const auto hex = [](const Sha256Digest& digest) {
    std::string out;
    for (const std::byte b : digest) out += fmt::format("{:02x}", static_cast<unsigned>(b));
    return out;
  };
  // FIPS 180-2, appendix B.1, and the empty message.
  EXPECT_EQ(hex(sha256("abc").value()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("").value()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 100000 bytes span many 64-byte blocks, so the comparison covers multi-block hashing and not
  // only the single-block examples above.
  const std::string long_text(100000, 'q');
  std::array<unsigned char, SHA256_DIGEST_LENGTH> reference{};
  SHA256(reinterpret_cast<const unsigned char*>(long_text.data()), long_text.size(),
         reference.data());
  // bit_cast only compiles when Sha256Digest has the same size as the 32-byte OpenSSL buffer, so
  // the digests are compared byte for byte.
  EXPECT_EQ(sha256(long_text).value(), std::bit_cast<Sha256Digest>(reference));
}

}  // namespace
}  // namespace quorvel::platform
