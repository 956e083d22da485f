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

// A message without the marker it opens with, for a line that puts a marker of its own in
// front: one line, one mark.
constexpr std::string_view without_glyph(std::string_view message) {
  for (const GlyphRole role : {GlyphRole::Success, GlyphRole::Notice, GlyphRole::Error}) {
    const std::string_view glyph = mascot_glyph(role);
    if (message.starts_with(glyph) && message.substr(glyph.size()).starts_with(' ')) {
      return message.substr(glyph.size() + 1);
    }
  }
  return message;
}

}  // namespace quorvel::cli
