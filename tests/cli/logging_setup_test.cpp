/*
 * Checks that init_logging reads a filter from the environment variable named by
 * kLogFilterVariable, and what log_enabled then reports per target and level. Rejected directives
 * are written to a warnings stream instead of aborting setup.
 */
#include "cli/logging_setup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent_core/agent_loop/retry.h"
#include "platform/log.h"

namespace quorvel::cli {
namespace {

using platform::log_enabled;
using platform::LogLevel;

class LoggingSetup : public ::testing::Test {
 protected:
  // log_enabled reads state that init_logging sets outside the fixture. Re-initialising with an
  // empty environment restores the default for the next test.
  void TearDown() override { init_logging(MapEnvironment{}, warnings_); }

  void init(std::optional<std::string> filter) {
    MapEnvironment env;
    if (filter) env.set(std::string(kLogFilterVariable), *filter);
    // Cleared so each init's warnings are checked on their own.
    warnings_.str("");
    init_logging(env, warnings_);
  }

  std::ostringstream warnings_;
};

TEST_F(LoggingSetup, DefaultShowsErrorsAndRetriesOnlyAndSilencesTheMcpHttpTransport) {
  // An unset filter, an empty one and one of only blanks all give the default levels, and none of
  // them warns.
  for (const auto& filter : std::vector<std::optional<std::string>>{std::nullopt, "", " \t "}) {
    init(filter);
    EXPECT_TRUE(log_enabled("quorvel", LogLevel::Error));
    EXPECT_FALSE(log_enabled("quorvel", LogLevel::Warn));
    EXPECT_TRUE(log_enabled(agent_core::retry::kLogTarget, LogLevel::Warn));
    EXPECT_FALSE(log_enabled(agent_core::retry::kLogTarget, LogLevel::Info));
    EXPECT_FALSE(log_enabled("agent_core::agent_loop", LogLevel::Warn));
    EXPECT_FALSE(log_enabled("mcp_client::streamable_http", LogLevel::Error));
    EXPECT_EQ(warnings_.str(), "");
  }
}

TEST_F(LoggingSetup, BadDirectivesAreDroppedWithAWarningAndTheRestApply) {
  // Blanks around directives and a trailing comma are accepted. Only "quorvel=loud" is rejected,
  // with exactly one warning line.
  init("warn, agent_core::permissions=debug,quorvel=loud,");
  EXPECT_TRUE(log_enabled("quorvel", LogLevel::Warn));
  EXPECT_FALSE(log_enabled("quorvel", LogLevel::Info));
  EXPECT_TRUE(log_enabled("agent_core::permissions", LogLevel::Debug));
  EXPECT_TRUE(log_enabled("mcp_client::streamable_http", LogLevel::Error));
  const std::string warnings = warnings_.str();
  EXPECT_NE(warnings.find("quorvel=loud"), std::string::npos);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
}

TEST_F(LoggingSetup, AllDirectivesBadFallsBackToTheDefault) {
  // When no directive survives, the default levels apply, yet the warning is still written.
  init("=,quorvel=loud");
  EXPECT_TRUE(log_enabled("quorvel", LogLevel::Error));
  EXPECT_FALSE(log_enabled("quorvel", LogLevel::Warn));
  EXPECT_FALSE(warnings_.str().empty());
}

}  // namespace
}  // namespace quorvel::cli
