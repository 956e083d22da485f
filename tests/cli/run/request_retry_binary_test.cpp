// The built program when a model request fails and is tried again, and with no time limit on
// requests: the user hears of each retry on standard error, and --timeout 0 waits as long as
// the provider takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(HeadlessBinary, EachRetrySaysWhyAndWhenOnStandardErrorOnly) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    provider_.enqueue(test_support::error_reply(503, R"({"error":{"message":"overloaded"}})"));
    provider_.enqueue(test_support::error_reply(429, "slow down", {{"Retry-After", "1"}}));
    provider_.enqueue(test_support::sse_reply(text_reply("Answered.")));
    std::vector<std::string> args = {"-p", "hi"};
    if (json) args.push_back("--stream-json");
    const auto result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;

    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    // The first wait has a quarter of jitter on half a second; the provider named the second.
    EXPECT_THAT(lines[0], ContainsRegex("WARN .*: LLM error: .*overloaded.*; retrying in 0\\.[56] "
                                        "s \\(attempt 2 of 10\\)$"));
    EXPECT_THAT(lines[1],
                ContainsRegex(": LLM error: .*slow down.*; retrying in 1 s \\(attempt 3 of 10\\)$"));
    EXPECT_THAT(result.out, Not(HasSubstr("retrying")));
    if (json) {
      for (const auto& line : lines_of(result.out)) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      }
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
