// The built program when a model request fails and is tried again, and with no time limit on
// requests: the user hears of each retry on standard error (and a program reading the JSON stream
// in it), and --timeout 0 waits as long as the provider takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/base/mascot_glyph.h"
#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

TEST_F(HeadlessBinary, EachRetrySaysWhyAndWhenAsANotice) {
  const std::string glyph(mascot_glyph(GlyphRole::Notice));
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    provider_.enqueue(test_support::error_reply(503, R"({"error":{"message":"overloaded"}})"));
    provider_.enqueue(test_support::error_reply(429, "slow down", {{"Retry-After", "1"}}));
    provider_.enqueue(test_support::sse_reply(text_reply("Answered.")));
    std::vector<std::string> args = {"-p", "hi"};
    if (json) args.push_back("--stream-json");
    const auto result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;

    // As the console's other notices: the glyph, no time stamp, no module path.
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    // The first wait has a quarter of jitter on half a second; the provider named the second.
    EXPECT_THAT(lines[0], ContainsRegex("^" + glyph +
                                        " LLM error: .*overloaded.*; retrying in 0\\.[56] "
                                        "s \\(attempt 2 of 10\\)$"));
    EXPECT_THAT(lines[1], ContainsRegex("^" + glyph +
                                        " LLM error: .*slow down.*; retrying in 1 s \\(attempt 3 "
                                        "of 10\\)$"));
    if (json) {
      // A program reading the stream hears of each retry there too.
      std::size_t retries = 0;
      for (const auto& line : lines_of(result.out)) {
        const auto event = nlohmann::json::parse(line);
        if (event["type"] == "retry") ++retries;
      }
      EXPECT_EQ(retries, 2u);
    } else {
      // Nothing was shown of the failed attempts: nothing is said to be discarded.
      EXPECT_EQ(result.out, "Answered.");
    }
  }
}

TEST_F(HeadlessBinary, TimeoutZeroWaitsForASlowProvider) {
  test_support::ScriptedReply slow = test_support::sse_reply(text_reply("Worth the wait."));
  slow.delay_before_head = 300ms;
  provider_.enqueue(slow);
  const auto result = run({"--timeout", "0", "-p", "hi"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Worth the wait."));
  EXPECT_EQ(provider_.requests().size(), 1u);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quorvel::cli
