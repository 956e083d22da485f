/*
 * Builds the error text a message shows: short text passes whole, while longer or read-cut text
 * keeps a character-safe prefix and a note of its size.
 */
#include "lm_bridge/error_body.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace quorvel::lm_bridge {

std::string shown_error_text(std::string_view text, std::size_t total_bytes, bool cut) {
  if (!cut && text.size() <= kShownErrorBytes) {
    return std::string(text);
  }
  std::string shown(platform::cut_utf8(text, kShownErrorBytes));
  if (cut) {
    shown += fmt::format("\u2026 (more than {} bytes)", kMaxErrorBodyBytes);
  } else {
    shown += fmt::format("\u2026 ({} bytes)", total_bytes);
  }
  return shown;
}

}  // namespace quorvel::lm_bridge
