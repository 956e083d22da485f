/*
 * Tests the logging front end. set_log_filter takes a comma-separated list of a bare default level
 * and target=level directives. log_enabled judges a target and level against that filter, and the
 * log_ calls format and write a message only when it is enabled. The filter is process-wide state,
 * so the fixture sets it back after every test.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// Formatting this value increments the counter it points at, so a test can tell whether a message
// was ever formatted.
struct CountsFormatting {
  int* count;
};

}  // namespace
}  // namespace quorvel::platform

template <>
struct fmt::formatter<quorvel::platform::CountsFormatting> : fmt::formatter<std::string_view> {
  // Writes the fixed text counted in place of the value while bumping the count.
  auto format(const quorvel::platform::CountsFormatting& v, fmt::format_context& ctx) const {
    ++*v.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace quorvel::platform {
namespace {

class Log : public ::testing::Test {
 protected:
  // Puts back the error-only filter, which is also what an empty filter gives, so one test's
  // filter does not reach the next.
  void TearDown() override { ASSERT_TRUE(set_log_filter("error")); }
};

TEST_F(Log, FilterDirectivesPickTheLongestMatchingTarget) {
  struct Case {
    std::string filter_text;
    std::string target;
    LogLevel level;
    bool enabled;
  };
  // A directive matches its own target and any target below it after ::, so lm_bridge covers
  // lm_bridge::providers::openai_compat but not lm_bridgex, which falls to the warn default. The
  // longest match wins whatever the order, and for a repeated target the later directive wins. A
  // bare target enables every level, and level names ignore case and spaces. A message at Off is
  // never enabled, even under trace.
  const Case cases[] = {
      {"", "quorvel", LogLevel::Error, true},
      {"", "quorvel", LogLevel::Warn, false},
      {"info", "agent_core::permissions", LogLevel::Info, true},
      {"info", "agent_core::permissions", LogLevel::Debug, false},
      {"INFO", "quorvel", LogLevel::Info, true},
      {"warn,lm_bridge=debug", "lm_bridge::providers::openai_compat", LogLevel::Debug, true},
      {"warn,lm_bridge=debug", "lm_bridge", LogLevel::Debug, true},
      {"warn,lm_bridge=debug", "lm_bridgex", LogLevel::Debug, false},
      {"warn,lm_bridge=debug", "quorvel", LogLevel::Info, false},
      {"warn,lm_bridge=debug", "quorvel", LogLevel::Warn, true},
      {"lm_bridge=debug,lm_bridge::providers=off", "lm_bridge::providers::kimi", LogLevel::Error,
       false},
      {"lm_bridge::providers=off,lm_bridge=debug", "lm_bridge::other", LogLevel::Debug, true},
      {"lm_bridge=debug", "quorvel", LogLevel::Error, true},
      {"agent_core", "agent_core::tools", LogLevel::Trace, true},
      {"a=info,a=debug", "a", LogLevel::Debug, true},
      {"a=debug,a=info", "a", LogLevel::Debug, false},
      {" trace , quorvel = Off ,", "quorvel", LogLevel::Error, false},
      {"off", "quorvel", LogLevel::Error, false},
      {"trace", "quorvel", LogLevel::Off, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_log_filter(c.filter_text)) << c.filter_text;
    EXPECT_EQ(log_enabled(c.target, c.level), c.enabled)
        << "filter \"" << c.filter_text << "\" target " << c.target << " level " << int(c.level);
  }
}

TEST_F(Log, BadLevelIsRejectedAndTheFilterKept) {
  ASSERT_TRUE(set_log_filter("debug"));
  // The rejected filter leaves the earlier debug filter in force.
  auto result = set_log_filter("quorvel=loud");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid log level \"loud\" in \"quorvel=loud\"");
  EXPECT_TRUE(log_enabled("quorvel", LogLevel::Debug));
}

TEST_F(Log, FormatsOnlyWhatIsEnabled) {
  testing::LogCapture capture(/*apply_filter=*/true);
  ASSERT_TRUE(set_log_filter("warn"));
  int formatted = 0;
  // Debug is below warn, so the argument is never formatted and the count stays 0.
  log_debug("quorvel", "value {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  log_warn("agent_core::permissions", "value {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "agent_core::permissions");
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].text, "value counted");
}

TEST_F(Log, WritesToStandardErrorOnly) {
  ASSERT_TRUE(set_log_filter("info"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log_info("quorvel", "hello {}", 42);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("INFO quorvel: hello 42"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvel::platform
