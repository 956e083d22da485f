/*
 * Builds a quoted, escaped form of text for diagnostics by walking it one UTF-8 character at a
 * time. Each character is copied as is, given a short escape, or written as its code point in hex.
 * Ill-formed bytes are written one by one, so nothing of the input is lost.
 */
#include "platform/debug_text.h"

#include <fmt/format.h>

#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::platform {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8_char(text.substr(i));
    if (!c.valid) {
      // Each byte of the ill-formed sequence gets its own escape: a lone 0xFF becomes \x{ff}. The
      // doubled braces print literal braces.
      for (std::size_t k = 0; k < c.size; ++k) {
        fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}",
                       static_cast<unsigned char>(text[i + k]));
      }
      i += c.size;
      continue;
    }
    const char32_t cp = c.code_point;
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // A Grapheme_Extend mark copied raw would combine with the character before it, such as
        // the quote or an escape, so it is written in hex too.
        if (!is_printable(cp) || is_grapheme_extend(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // Printable characters are copied from the input bytes, not re-encoded.
          out.append(text.substr(i, c.size));
        }
    }
    i += c.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvel::platform
