/*
 * Checks that the UTF-8 helpers agree with each other and with a table: the validity check, strict
 * decoding and lossy replacement must match on which inputs are well formed. Lossy output must
 * itself be valid, with one replacement per ill-formed unit. Further tests cover encoding single
 * code points, cutting at a byte limit without splitting a character, and counting or taking
 * characters.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// U+FFFD, the replacement character, in UTF-8; expected lossy texts are built from it.
const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

// A row counts as valid exactly when lossy equals input, so valid rows give the same text twice.
struct LossyCase {
  const char* name;
  std::string input;
  std::string lossy;  // what lossy_utf8 gives; equal to input when the input is valid
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ValidityDecodingAndReplacementAgree) {
  const LossyCase& c = GetParam();
  // Validity is derived rather than stored: any row whose lossy text differs from its input must
  // be rejected by both is_valid_utf8 and decode_utf8.
  const bool valid = c.input == c.lossy;
  EXPECT_EQ(is_valid_utf8(c.input), valid);
  EXPECT_EQ(decode_utf8(c.input).has_value(), valid);
  EXPECT_EQ(lossy_utf8(c.input), c.lossy);
  EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
  // One character per replacement, as the lossy text shows it.
  EXPECT_EQ(count_chars(c.input), count_chars(c.lossy));
}

// Each case's name becomes its test name through the last lambda, so names must be unique
// identifiers. Overlong forms, surrogates and values above U+10FFFF give one replacement per byte,
// as the counts of 2, 3 and 4 show. A sequence cut short gives one replacement for all of its
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(LossyCase{"empty", "", ""}, LossyCase{"ascii", "abc", "abc"},
                      LossyCase{"two_byte", "\xC3\xA9", "\xC3\xA9"},
                      LossyCase{"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
                      LossyCase{"four_byte", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
                      LossyCase{"last_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
                      LossyCase{"first_after_surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
                      LossyCase{"max_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      LossyCase{"nul_is_valid", std::string("a\0b", 3), std::string("a\0b", 3)},
                      LossyCase{"overlong_two_byte_nul", "\xC0\x80", repeat_fffd(2)},
                      LossyCase{"overlong_two_byte_c1", "\xC1\xBF", repeat_fffd(2)},
                      LossyCase{"overlong_three_byte", "\xE0\x9F\xBF", repeat_fffd(3)},
                      LossyCase{"overlong_four_byte", "\xF0\x8F\xBF\xBF", repeat_fffd(4)},
                      LossyCase{"surrogate_high", "\xED\xA0\x80", repeat_fffd(3)},
                      LossyCase{"surrogate_low", "\xED\xBF\xBF", repeat_fffd(3)},
                      LossyCase{"above_max", "\xF4\x90\x80\x80", repeat_fffd(4)},
                      LossyCase{"f5_lead", "\xF5\x80\x80\x80", repeat_fffd(4)},
                      LossyCase{"ff_byte",
                                "a\xFF"
                                "b",
                                "a" + kFffd + "b"},
                      LossyCase{"lone_continuation", "\x80", kFffd},
                      LossyCase{"truncated_three_at_end", "x\xE2\x82", "x" + kFffd},
                      LossyCase{"truncated_four_at_end", "\xF0\x9D\x84", kFffd},
                      LossyCase{"truncated_then_ascii",
                                "\xE2\x82"
                                "A",
                                kFffd + "A"},
                      LossyCase{"truncated_then_lead", "\xE2\x82\xC3\xA9", kFffd + "\xC3\xA9"},
                      // The standard example of replacing maximal subparts.
                      LossyCase{"maximal_subparts",
                                "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                                "a" + repeat_fffd(3) + "b" + kFffd + "c" + repeat_fffd(2) + "d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, DecodeGivesCodePoints) {
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"),
            std::u32string(U"a\u00E9\u20AC\U0001D11E"));
}

// Code points on each boundary between encoding lengths must round-trip; a surrogate and a value
// past U+10FFFF each append one replacement instead.
TEST(Utf8, AppendRoundTripsAndReplacesWhatCannotBeEncoded) {
  std::string out;
  for (char32_t c : {U'\0', U'a', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    append_utf8(out, c);
  }
  auto decoded = decode_utf8(out);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::u32string{U'\0', U'a', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000',
                                      U'\U0010FFFF'}));

  std::string bad;
  append_utf8(bad, static_cast<char32_t>(0xD800));
  append_utf8(bad, static_cast<char32_t>(0x110000));
  EXPECT_EQ(bad, repeat_fffd(2));
}

// A valid character is kept only whole. For "h" followed by a two-byte é, a limit of 2 stops after
// "h" because é would end at byte 3. Ill-formed bytes are one unit each, so a lone lead byte from
// a cut-short sequence may be kept.
TEST(Utf8, CutNeverSplitsAValidCharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", 1, "h"},
      {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xE2\x82\xAC", 2, ""},
      {"\xF0\x9D\x84\x9Ex", 3, ""},
      {"\xF0\x9D\x84\x9Ex", 4, "\xF0\x9D\x84\x9E"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      // Ill-formed bytes are single units and may be cut anywhere.
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"a\xE2\x82"
       "b",
       2, "a\xE2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_utf8(c.text, c.max), c.expected) << c.text << " at " << c.max;
  }
}

// The sample holds characters of one, two, three and four bytes, so its ten bytes count as four.
// Asking for more characters than exist returns the whole text, and each ill-formed byte counts as
// one character.
TEST(Utf8, CountsAndTakesCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
  EXPECT_EQ(count_chars(text), 4u);
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(text, 4), text);
  EXPECT_EQ(first_chars(text, 100), text);
  EXPECT_EQ(first_chars("\xFF\xFEz", 2), "\xFF\xFE");
}

}  // namespace
}  // namespace quorvel::platform
