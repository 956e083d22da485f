/*
 * Checks how shown_error_text prepares an error body for display. Texts of up to 4096 bytes come
 * back whole. Longer ones keep at most 4096 bytes and end with an ellipsis and the byte count, or
 * with "more than N bytes" when the cut flag is set.
 */
#include "lm_bridge/error_body.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::lm_bridge {
namespace {

TEST(ShownErrorText, LongTextsAreCutBeforeACharacterAndSayHowLongTheyWere) {
  const std::string e_acute = "\xC3\xA9";
  // bytes is the length reported for the whole body; cut marks a body whose reading stopped early.
  const struct Case {
    std::string text;
    std::size_t bytes;
    bool cut;
    std::string shown;
  } cases[] = {
      {"short", 5, false, "short"},
      {std::string(4096, 'a'), 4096, false, std::string(4096, 'a')},
      {std::string(4097, 'a'), 4097, false, std::string(4096, 'a') + "\u2026 (4097 bytes)"},
      // The 4096th byte is the first half of a character: the character goes whole.
      {std::string(4095, 'a') + e_acute + "b", 4098, false,
       std::string(4095, 'a') + "\u2026 (4098 bytes)"},
      {std::string(65536, 'a'), 65536, true,
       std::string(4096, 'a') + "\u2026 (more than 65536 bytes)"},
      {"", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(shown_error_text(c.text, c.bytes, c.cut), c.shown);
  }
}

}  // namespace
}  // namespace quorvel::lm_bridge
