#pragma once

#include <string_view>

namespace quorvel::cli {

// The marker in front of console lines. Its variant tells the line's role; the three must
// differ so a reader (and a test) can tell them apart.
enum class GlyphRole { Success, Notice, Error };

constexpr std::string_view mascot_glyph(GlyphRole role) {
  switch (role) {
    case GlyphRole::Success:
      return "\u2714";  // heavy check mark
    case GlyphRole::Notice:
      return "\u25c6";  // black diamond
    case GlyphRole::Error:
      return "\u2716";  // heavy multiplication x
  }
  return "\u2716";
}

}  // namespace quorvel::cli
