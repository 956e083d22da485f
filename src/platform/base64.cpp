/*
 * Encodes bytes as standard or URL-safe Base64 text. append_base64 does the work in place, base64
 * wraps it into a new string, and base64url removes the padding and swaps the two symbols that
 * differ in the URL-safe alphabet.
 */
#include "platform/base64.h"

#include <algorithm>

namespace quorvel::platform {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // Every started group of three bytes gives four characters: 4 bytes make (4+2)/3 = 2 groups, so
  // 8 characters.
  out.resize(at + 4 * ((bytes.size() + 2) / 3));
  char* to = out.data() + at;
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, from += 3, to += 4) {
    const unsigned group = (unsigned{from[0]} << 16) | (unsigned{from[1]} << 8) | from[2];
    to[0] = kBase64Alphabet[group >> 18];
    to[1] = kBase64Alphabet[(group >> 12) & 63];
    to[2] = kBase64Alphabet[(group >> 6) & 63];
    to[3] = kBase64Alphabet[group & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  if (left > 0) {
    const unsigned group = (unsigned{from[0]} << 16) | (left == 2 ? unsigned{from[1]} << 8 : 0);
    to[0] = kBase64Alphabet[group >> 18];
    to[1] = kBase64Alphabet[(group >> 12) & 63];
    to[2] = left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    to[3] = '=';
  }
}

std::string base64(std::string_view bytes) {
  std::string text;
  append_base64(text, bytes);
  return text;
}

std::string base64url(std::span<const std::byte> bytes) {
  std::string text =
      base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

}  // namespace quorvel::platform
