#include "agent_core/tools/builtin/grep_file_search.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <limits>

#include "file_tool_fixture.h"

namespace quorvel::agent_core {
namespace {

// What the grep tool must give, worked out the plain way: each line on its own, without its
// "\n" and one "\r" right before it, matched by the regex.
std::string line_by_line(const std::string& text, const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 regex(translate_regex(pattern), options);
  std::string out;
  std::size_t start = 0;
  for (std::uint64_t number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (RE2::PartialMatch(line, regex)) {
      if (!out.empty()) out += '\n';
      out += "f.txt:" + std::to_string(number) + ":" + std::string(line);
    }
    start = end + 1;
  }
  return out;
}

class FileGrepTest : public testing::FileToolFixture {
 protected:
  // The records for `pattern` in `text`, or "(not text)".
  std::string grep(const std::string& text, const std::string& pattern,
                   std::uint64_t max_records = std::numeric_limits<std::uint64_t>::max()) {
    put("f.txt", text);
    auto matcher = GrepMatcher::compile(pattern);
    EXPECT_TRUE(matcher.has_value()) << pattern;
    if (!matcher) return {};
    FileGrep search(*matcher);
    GrepRecords records;
    if (!search.search(at("f.txt"), "f.txt", max_records, records)) return "(not text)";
    return records.join(0, records.size());
  }
};

// Searching the whole buffer for candidates must find exactly the lines matching each line on
// its own would: anchors at line ends, "\r\n" endings, patterns that could match across a line
// break, and text-end anchors that only hold per line.
TEST_F(FileGrepTest, BufferSearchGivesTheLinesEachLineMatches) {
  const std::string text =
      "alpha beta\n"
      "TODO: fix the thing\r\n"
      "  x_1 = FOO_BAR(baz);\n"
      "\n"
      "end with cr\r\n"
      "lone\rcarriage\n"
      "\xC3\x9Cn\xC3\xAF TODO\n"
      "foo123bar\n"
      "a\n"
      "b\r\n"
      "last line without a break";
  const char* patterns[] = {
      "",
      "^",
      "$",
      "^$",
      "r$",
      "\\r",
      "\\r$",
      "a$",
      "^b",
      "\\Ab",
      "(?m)^b",
      "(?-m)^b",
      "b\\z",
      "a\\sb",
      "a[^x]b",
      "a\\nb",
      "a\\C",
      "x*",
      "\\d+",
      "\xC3\xAF",
      "TODO|FIXME",
      "(?i)todo",
      "TODO: \\w+ the",
      "[A-Z]{3,}_[A-Z]+\\(\\w+",
      "break$",
      "break\\z",
      "\\bend\\b",
      "a\\s*$",
      "[\\s\\S]b",
      "(?s).b",
      "e\\s",
      "(?<w>ba)r",
  };
  for (const std::string line_end : {"\n", "\r\n"}) {
    std::string variant;
    for (const char c : text) variant += c == '\n' ? line_end : std::string(1, c);
    for (const char* pattern : patterns) {
      EXPECT_EQ(grep(variant, pattern), line_by_line(variant, pattern))
          << "pattern " << pattern << (line_end == "\n" ? "" : " with CRLF");
    }
  }
}

// A literal found on nearly every line stops paying for itself and the search switches to the
// regex; the switch must not lose or repeat a line.
TEST_F(FileGrepTest, CommonLiteralsGiveWayToTheRegex) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += i % 97 == 0 ? "the e7 eagle\n" : "the eagle flies\n";
  }
  EXPECT_EQ(grep(text, "e[0-9]"), line_by_line(text, "e[0-9]"));
  EXPECT_EQ(grep(text, "e[0-9]|zz"), line_by_line(text, "e[0-9]|zz"));
}

// Files larger than one read are searched in pieces that end at line breaks: line numbers run on,
// a line across a piece's end is whole, a line longer than a piece is whole, and a byte that is
// not UTF-8 far into the file still voids the records before it.
TEST_F(FileGrepTest, LargeFilesAcrossReads) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{3} << 20); ++i) {
    text += i % 5000 == 0 ? "hit " + std::to_string(i) + "\n" : "line " + std::to_string(i) + "\n";
  }
  // A match right across the first megabyte, and one line of 2.5 MiB ending in a match.
  text.insert((std::size_t{1} << 20) - 3, "\nabc hit across def\n");
  text += std::string((std::size_t{5} << 19), 'x') + " hit at the end\nhit after\n";
  const std::string expected = line_by_line(text, "hit");
  ASSERT_NE(expected.find("hit across"), std::string::npos);
  ASSERT_NE(expected.find("hit at the end"), std::string::npos);
  EXPECT_EQ(grep(text, "hit"), expected);
  EXPECT_EQ(grep(text, "h.t"), expected);

  // The record cap ends matching, not the check of the rest of the file.
  const std::string first_two = expected.substr(0, expected.find('\n', expected.find('\n') + 1));
  EXPECT_EQ(grep(text, "hit", 2), first_two);
  EXPECT_EQ(grep(text + "\xff\n", "hit", 2), "(not text)");
  EXPECT_EQ(grep(text + "\xff\n", "hit"), "(not text)");
}

}  // namespace
}  // namespace quorvel::agent_core
