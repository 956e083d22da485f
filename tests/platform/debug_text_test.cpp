#include "platform/debug_text.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(DebugQuote, EscapesAsTheDiagnosticFormAsks) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"connection refused", R"("connection refused")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"it's", R"("it's")"},
      {"line one\nline two\r\tend", R"("line one\nline two\r\tend")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      // Printable non-ASCII stands as it is.
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      // C1 control, no-break space, zero-width space, private use.
      {"\xC2\x85\xC2\xA0\xE2\x80\x8B\xEE\x80\x80", R"("\u{85}\u{a0}\u{200b}\u{e000}")"},
      // A combining mark is escaped even after a base letter.
      {"e\xCC\x81", R"("e\u{301}")"},
      {"\xFF", R"("\x{ff}")"},
      {"\xE2\x82 ok", R"("\x{e2}\x{82} ok")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace quorvel::platform
