#include "platform/console_escape.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace quorvel::platform {
namespace {

TEST(EscapeForConsole, ControlCharactersAreWrittenOut) {
  const struct {
    std::string text;
    std::string line_layout;  // tab and carriage return kept
    std::string line_feed;    // only line feeds kept
  } cases[] = {
      {"plain \"quoted\" \\ text \u00e9 \u2714", "plain \"quoted\" \\ text \u00e9 \u2714",
       "plain \"quoted\" \\ text \u00e9 \u2714"},
      {"a\nb\tc\rd", "a\nb\tc\rd", "a\nb\\x09c\\x0dd"},
      {"\x1b]0;pwned\a\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {std::string("nul\0", 4), "nul\\x00", "nul\\x00"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      // C1 controls as UTF-8, the single-byte CSI among them, and the first character after.
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f\xc2\xa0",
       "\\u0080\\u009b2J\\u009f\u00a0", "\\u0080\\u009b2J\\u009f\u00a0"},
      // A raw C1 byte is no UTF-8: it cannot reach the terminal as a control either.
      {"bad\x9b\xff", "bad\uFFFD\uFFFD", "bad\uFFFD\uFFFD"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_for_console(c.text), c.line_layout);
    EXPECT_EQ(escape_for_console(c.text, KeptControls::LineFeed), c.line_feed);
  }
  EXPECT_EQ(escape_for_console("a\nb\tc\rd", KeptControls::None), "a\\x0ab\\x09c\\x0dd");
}

// A call line must read as the call runs: what reorders a line or hides in it is written out,
// as is a carriage return; prose keeps them, right-to-left text needs them.
TEST(EscapeForConsole, AsItRunsWritesOutWhatChangesHowALineReads) {
  const struct {
    std::string text;
    std::string as_it_runs;
  } cases[] = {
      {"rm \u202e\u202a\u202b\u202c\u202d x", "rm \\u202e\\u202a\\u202b\\u202c\\u202d x"},
      {"\u2066\u2067\u2068\u2069\u200e\u200f\u061c",
       "\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c"},
      {"a\u200bb\u200cc\u200dd\u2060e\ufefff", "a\\u200bb\\u200cc\\u200dd\\u2060e\\ufefff"},
      {"line\rover\nnext\ttab\x1b", "line\\x0dover\nnext\\x09tab\\x1b"},
      // Neighbours of the ranges, and right-to-left letters, stay.
      {"\u200a\u2010\u2029\u2065\u206a\u05d0\u0627", "\u200a\u2010\u2029\u2065\u206a\u05d0\u0627"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_for_console(c.text, KeptControls::AsItRuns), c.as_it_runs);
    // Prose keeps every one of them but the control characters.
    EXPECT_EQ(escape_for_console(c.text).find("\\u2"), std::string::npos);
  }
}

// Whoever writes to an escaped stream, and however a text is cut into writes, the terminal sees
// no control of it.
TEST(EscapeStreamForConsole, EveryWriteIsEscapedAndSplitCharactersHeldBack) {
  std::ostringstream target;
  std::ostream stream(target.rdbuf());
  escape_stream_for_console(stream);
  stream << "warning: "
         << "\x1b]0;t\a"
         << "\n";
  // A check mark, then U+009B, each cut in the middle of its bytes.
  stream << "\xe2" << std::flush << "\x9c\x94 \xc2";
  EXPECT_EQ(target.str(), "warning: \\x1b]0;t\\x07\n\u2714 ");
  stream << "\x9b"
         << "done\n";
  EXPECT_EQ(target.str(), "warning: \\x1b]0;t\\x07\n\u2714 \\u009bdone\n");
  // The process's own streams keep theirs for good; this one is handed back.
  const std::unique_ptr<std::streambuf> installed(stream.rdbuf(target.rdbuf()));
}

}  // namespace
}  // namespace quorvel::platform
