/*
 * Decodes and encodes UTF-8 by its well-formed byte sequences. lead_info classifies a lead byte
 * and narrows the range its second byte may take. decode_utf8_char then reads one sequence and
 * reports a bad one as U+FFFD, together with how many bytes it consumed. Every walk here advances
 * by that size, which is at least 1, so each ill-formed unit makes the text fail validation,
 * becomes one U+FFFD, or counts as one character.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorvel::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct LeadInfo {
  std::size_t length;        // total bytes of the sequence; 0 for a byte that cannot lead
  std::uint8_t second_low;   // allowed range of the second byte, which carries the
  std::uint8_t second_high;  // overlong, surrogate and range limits
  char32_t initial;
};

// The second-byte ranges rule out overlongs and non-characters. 0xE0 needs 0xA0 or more, rejecting
// forms below U+0800. 0xED allows at most 0x9F, rejecting surrogates. 0xF0 needs 0x90 or more,
// rejecting forms below U+10000. 0xF4 allows at most 0x8F, capping at U+10FFFF. Continuation
// bytes, 0xC0, 0xC1 and 0xF5 and above cannot lead.
LeadInfo lead_info(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0, b};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF, static_cast<char32_t>(b & 0x1F)};
  if (b == 0xE0) return {3, 0xA0, 0xBF, 0};
  if (b == 0xED) return {3, 0x80, 0x9F, 0xD};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF, static_cast<char32_t>(b & 0x0F)};
  if (b == 0xF0) return {4, 0x90, 0xBF, 0};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF, static_cast<char32_t>(b & 0x07)};
  if (b == 0xF4) return {4, 0x80, 0x8F, 4};
  return {0, 0, 0, 0};
}

}  // namespace

// `text` must not be empty: its first byte is read unchecked, and every caller here passes a
// non-empty rest.
Utf8Char decode_utf8_char(std::string_view text) {
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  const LeadInfo info = lead_info(b0);
  if (info.length == 0) return {kReplacement, 1, false};
  if (info.length == 1) return {info.initial, 1, true};
  char32_t cp = info.initial;
  for (std::size_t i = 1; i < info.length; ++i) {
    // A truncated sequence consumes the bytes present, so "\xE2\x82" at the end is one unit of
    // size 2.
    if (i >= text.size()) return {kReplacement, i, false};
    const auto b = static_cast<std::uint8_t>(text[i]);
    const std::uint8_t low = i == 1 ? info.second_low : 0x80;
    const std::uint8_t high = i == 1 ? info.second_high : 0xBF;
    // The offending byte is not consumed, so in "\xE2A" the 'A' is read again as a character of
    // its own.
    if (b < low || b > high) return {kReplacement, i, false};
    // For example, for U+20AC (E2 82 AC), 0x2 becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, info.length, true};
}

bool is_valid_utf8(std::string_view text) {
  // Whole files of source text go through here: runs of ASCII are skipped sixteen bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* data = text.data();
  std::size_t i = 0;
  while (i < text.size()) {
    // ORs two 8-byte words and tests every byte's top bit; memcpy avoids needing aligned loads.
    while (i + 16 <= text.size()) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&b, data + i + 8, 8);
      if (((a | b) & kHighBits) != 0) break;
      i += 16;
    }
    if (i >= text.size()) break;
    // The tail under 16 bytes, and the ASCII bytes after a multibyte character, are checked one at
    // a time.
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_char(text.substr(i));
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // A text has no more code points than bytes, so this reservation is always enough.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8_char(text.substr(i));
    if (!c.valid) return std::nullopt;
    out.push_back(c.code_point);
    i += c.size;
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8_char(text.substr(i));
    if (c.valid) {
      out.append(text.substr(i, c.size));
    } else {
      // Each ill-formed unit becomes the 3 bytes of U+FFFD, so the output can be longer than the
      // input.
      append_utf8(out, kReplacement);
    }
    i += c.size;
  }
  return out;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Find where the character that straddles the cut would begin: at most three continuation
  // bytes back. Only a valid sequence that crosses the cut moves it; ill-formed bytes are
  // single units and may be cut anywhere.
  std::size_t start = max_bytes;
  // For "ab€" (5 bytes) cut at 3, text[3] is a continuation byte, so start moves back to 2. The €
  // there is valid and ends past 3, so "ab" is returned.
  while (start > 0 && max_bytes - start < 3 &&
         (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  if (start < max_bytes) {
    const Utf8Char c = decode_utf8_char(text.substr(start));
    if (c.valid && start + c.size > max_bytes) return text.substr(0, start);
  }
  return text.substr(0, max_bytes);
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Each ill-formed unit counts as one character.
    i += decode_utf8_char(text.substr(i)).size;
    ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    i += decode_utf8_char(text.substr(i)).size;
  }
  return text.substr(0, i);
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF become U+FFFD, so the output is always well-formed.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Here c is at most 0x10FFFF, so c >> 18 is at most 4 and the lead byte at most 0xF4.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace quorvel::platform
