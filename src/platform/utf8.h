#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// One step of decoding. An invalid step covers the maximal ill-formed subpart at the start of the
// text (at least one byte), so that a lossy reader replaces it with one U+FFFD.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t size = 0;
  bool valid = false;
};

// Decodes the character at the start of `text`; `text` must not be empty.
Utf8Char decode_utf8_char(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequences.
bool is_valid_utf8(std::string_view text);

std::optional<std::u32string> decode_utf8(std::string_view text);

// Replaces each maximal ill-formed subsequence with U+FFFD; valid input comes back unchanged.
std::string lossy_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a valid character.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Characters in `text`; each ill-formed subpart counts as one, as lossy_utf8 would show it.
std::size_t count_chars(std::string_view text);

// The first `n` characters of `text` (all of it when shorter), counted as count_chars does.
std::string_view first_chars(std::string_view text, std::size_t n);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF is appended as U+FFFD.
void append_utf8(std::string& out, char32_t c);

}  // namespace quorvel::platform
