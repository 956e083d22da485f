#pragma once

#include <string>
#include <string_view>

namespace quorvel::platform {

// The diagnostic form of a text: between double quotes, with `"` and `\` escaped by a backslash,
// tab, line feed and carriage return as \t \n \r, U+0000 as \0, other control, non-printable and
// Grapheme_Extend characters as \u{hex} (lower case), ill-formed bytes as \x{hh}.
std::string debug_quote(std::string_view text);

}  // namespace quorvel::platform
