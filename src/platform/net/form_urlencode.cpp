/*
 * Each byte is encoded on its own in one pass, into a string reserved for the unencoded size,
 * which escaping can outgrow.
 */
#include "platform/net/form_urlencode.h"

namespace quorvel::platform::net {

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Compared as unsigned, so bytes of 0x80 and above fall to the escape branch: 0xC3 becomes
    // "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first: '/' (0x2F) gives "%2F".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace quorvel::platform::net
