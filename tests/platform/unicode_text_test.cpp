#include "platform/unicode_text.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"  x  ", "x", "x  ", "  x"},
      // Ideographic space, no-break space, line separator, next line.
      {"\xE3\x80\x80\xC2\xA0x y\xE2\x80\xA8\xC2\x85", "x y", "x y\xE2\x80\xA8\xC2\x85",
       "\xE3\x80\x80\xC2\xA0x y"},
      // Zero-width space is a format character, not white space.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {" \t\r\n", "", "", ""},
      // An ill-formed byte stops trimming; a stray continuation byte is not part of a space.
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      {"x\x80 ", "x\x80", "x\x80 ", "x\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.both) << c.text;
    EXPECT_EQ(trim_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text), c.end) << c.text;
  }
}

TEST(UnicodeText, FullCaseMappingInRootLocale) {
  struct Case {
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"Kimi-K2", "kimi-k2", "KIMI-K2"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},
      // ß has no single upper-case letter.
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},
      // Dotted capital I lowers to i with a combining dot outside Turkish.
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
      // Final sigma depends on its place in the word.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b",
       "A\xEF\xBF\xBD"
       "B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
}

TEST(UnicodeText, CharacterClasses) {
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));

  for (char32_t c : {U'a', U' ', U'\'', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\u0301'}) {
    EXPECT_TRUE(is_printable(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c :
       {U'\0', U'\x7F', U'\u0085', U'\u00A0', U'\u00AD', U'\u200B', U'\u2028', U'\uE000', U'\u0378',
        static_cast<char32_t>(0xD800), static_cast<char32_t>(0x110000)}) {
    EXPECT_FALSE(is_printable(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(is_grapheme_extend(U'\u0301'));
  EXPECT_TRUE(is_grapheme_extend(U'\uFE0F'));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
}

}  // namespace
}  // namespace quorvel::platform
