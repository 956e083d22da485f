#pragma once

#include <string>
#include <string_view>

namespace quorvel::platform {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Trimming stops at the first ill-formed byte, which is never white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode case mapping in the root locale (so "ß" upper-cases to "SS"). Ill-formed bytes
// come out as U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right; what was
// put in is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Printable: assigned and not a control, format, surrogate, private-use, line or paragraph
// separator character, nor a space separator other than U+0020.
bool is_printable(char32_t c);

// The Unicode Grapheme_Extend property (combining marks and their kin).
bool is_grapheme_extend(char32_t c);

}  // namespace quorvel::platform
