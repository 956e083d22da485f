/*
 * Tests SseParser, which takes body text through feed in any piece sizes, appends SseEvent or
 * SseError items to the caller's vector and flushes an unterminated last event on finish. parse
 * drives it, and data_of reduces items to their data, errors marked with "!". The cases check that
 * event splitting, field rules and recovery from bad events come out the same however the body is
 * cut.
 */
#include "lm_bridge/sse_parser.h"

#include <gtest/gtest.h>

namespace quorvel::lm_bridge {
namespace {

// Feeds `body` in pieces of `piece` bytes (whole when 0) and finishes.
std::vector<SseItem> parse(std::string_view body, std::size_t piece = 0,
                           std::size_t max_event_bytes = SseParser::kDefaultMaxEventBytes) {
  // The cap bounds one event's total data, as the many-lines case shows.
  SseParser parser(max_event_bytes);
  std::vector<SseItem> out;
  if (piece == 0) {
    parser.feed(body, out);
  } else {
    // substr clamps the last slice, so a body that is not a multiple of piece still feeds its
    // tail.
    for (std::size_t at = 0; at < body.size(); at += piece) {
      parser.feed(body.substr(at, piece), out);
    }
  }
  // finish flushes an event that has no closing blank line, which the "unterminated last event"
  // case needs.
  parser.finish(out);
  return out;
}

std::vector<std::string> data_of(const std::vector<SseItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* event = std::get_if<SseEvent>(&item)) {
      out.push_back(event->data);
    } else {
      out.push_back("!" + std::get<SseError>(item).display());
    }
  }
  return out;
}

TEST(SseParserTest, SplitsEventsWhateverTheLineEndsAndPieces) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> data;
  };
  // After the colon one leading space is stripped, so "data:  c" keeps " c", and data lines join
  // with "\n". A leading BOM, comments and other fields stay out of data. "data" with no colon
  // gives empty data, and a block with no data line gives no event.
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"cr", "data: a\r\rdata: b\r\r", {"a", "b"}},
      {"mixed", "data: a\r\n\ndata: b\r\r\n", {"a", "b"}},
      {"multi-line data", "data: a\ndata:b\ndata:  c\n\n", {"a\nb\n c"}},
      {"comments and other fields", ": ping\nevent: x\nid: 7\nretry: 10\ndata: a\n\n", {"a"}},
      {"bom",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"a"}},
      {"empty data", "data\n\ndata:\n\n", {"", ""}},
      {"no data no event", "event: x\n\n: c\n\n", {}},
      {"unterminated last event", "data: a\n\ndata: b", {"a", "b"}},
      {"cjk split", "data: \xE4\xBD\xA0\xE5\xA5\xBD\n\n", {"\xE4\xBD\xA0\xE5\xA5\xBD"}},
  };
  for (const auto& c : cases) {
    // Piece sizes 1, 2, 3 and 5 split CRLF pairs and multi-byte characters across feeds.
    for (std::size_t piece : {0, 1, 2, 3, 5}) {
      EXPECT_EQ(data_of(parse(c.body, piece)), c.data) << c.name << " piece " << piece;
    }
  }
}

TEST(SseParserTest, KeepsEventFields) {
  auto items = parse("event: delta\nid: 42\nretry: 1500\ndata: x\n\ndata: y\n\n");
  ASSERT_EQ(items.size(), 2u);
  // Fields are, in order, event name, data, id and retry. The second event falls back to the name
  // "message" but keeps id 42 and retry 1500.
  EXPECT_EQ(std::get<SseEvent>(items[0]), (SseEvent{"delta", "x", "42", 1500}));
  // The id stays; the event name does not.
  EXPECT_EQ(std::get<SseEvent>(items[1]), (SseEvent{"message", "y", "42", 1500}));
}

TEST(SseParserTest, InvalidUtf8LineIsReportedAndDropped) {
  // With one-byte pieces the bad event becomes one UTF-8 error item, and parsing resumes with "b".
  auto items = parse("data: a\xFF\n\ndata: b\n\n", 1);
  EXPECT_EQ(data_of(items),
            (std::vector<std::string>{"!UTF8 error: the event stream is not valid UTF-8", "b"}));
}

TEST(SseParserTest, OversizedEventIsReportedAndSkipped) {
  std::string body = "data: " + std::string(100, 'x') + "\n\ndata: ok\n\n";
  for (std::size_t piece : {0, 7}) {
    // A 100-byte data line against a cap of 64 gives one parse error, then "ok" parses normally.
    auto data = data_of(parse(body, piece, 64));
    ASSERT_EQ(data.size(), 2u) << piece;
    EXPECT_EQ(data[0].substr(0, 13), "!Parse error:");
    EXPECT_EQ(data[1], "ok");
  }
  // Many small data lines that add up past the cap.
  std::string many;
  for (int i = 0; i < 20; ++i) {
    many += "data: 0123456789\n";
  }
  many += "\ndata: next\n\n";
  // Twenty lines of 10 bytes put 200 bytes of data in one event, past the cap though each line is
  // small; the result is one error, then "next".
  auto data = data_of(parse(many, 0, 64));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1], "next");
}

}  // namespace
}  // namespace quorvel::lm_bridge
