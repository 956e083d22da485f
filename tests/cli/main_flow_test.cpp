/*
 * Tests the error report format, how the system prompt is assembled from its parts, that the
 * built-in prompts only name tools an Agent registers, and how find_configured_brontavix picks a
 * code-intelligence server from the MCP configuration.
 */
#include "cli/main_flow.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent_core/agent/agent.h"
#include "cli/run/agent_assembly.h"

namespace quorvel::cli {
namespace {

TEST(ErrorReport, CausesAreListedUnderTheMessage) {
  struct Case {
    MainError error;
    std::string text;
  };
  // A single cause is indented without a number. Several causes are numbered from 0, and a cause's
  // continuation line is aligned under its text.
  const Case cases[] = {
      {{"no key", {}}, "Error: no key\n"},
      {{"outer", {"inner"}}, "Error: outer\n\nCaused by:\n    inner\n"},
      {{"outer", {"first\nsecond line", "root"}},
       "Error: outer\n\nCaused by:\n    0: first\n       second line\n    1: root\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    write_error_report(c.error, out);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(SystemPrompt, PartsAreJoinedByBlankLines) {
  EXPECT_EQ(kDefaultSystemPrompt.size(), 197u);
  EXPECT_EQ(kPlanSystemPrompt.size(), 311u);
  // Optional context goes before the base prompt, and the server section goes after it, each
  // separated by a blank line.
  EXPECT_EQ(compose_system_prompt("base", std::nullopt, std::nullopt), "base");
  EXPECT_EQ(compose_system_prompt("base", std::nullopt, std::string("ctx")), "ctx\n\nbase");
  const std::string with_server = compose_system_prompt("base", std::string("bx"), std::nullopt);
  EXPECT_TRUE(
      with_server.starts_with("base\n\n# Brontavix code intelligence\n\nA Brontavix MCP "
                              "server named `bx` is connected."));
  EXPECT_EQ(with_server.find("{"), std::string::npos);
  EXPECT_TRUE(with_server.ends_with("Do not repeat an identical failing call."));
}

// A prompt that tells the model to use a tool the agent does not have starts every run with a
// failed call.
TEST(SystemPrompt, TheToolsItNamesAreRegistered) {
  // An agent on a nonexistent path is built only to list its registered tool names.
  const agent_core::Agent agent("/nonexistent", "", 1000);
  const auto names = agent.tool_names();
  const std::set<std::string> registered(names.begin(), names.end());
  // Any lowercase word with at least one underscore counts as a tool name. Plain words without an
  // underscore are not checked.
  const std::regex identifier("[a-z]+(_[a-z]+)+");
  for (const std::string_view prompt : {kDefaultSystemPrompt, kPlanSystemPrompt}) {
    const std::string text(prompt);
    for (std::sregex_iterator it(text.begin(), text.end(), identifier), end; it != end; ++it) {
      EXPECT_TRUE(registered.contains(it->str())) << it->str();
    }
  }
  // The code-intelligence section sends the model to select_tools for the server's tools.
  EXPECT_NE(brontavix_prompt_section("bx").find("`select_tools`"), std::string::npos);
  EXPECT_TRUE(registered.contains("select_tools"));
}

TEST(SystemPrompt, TheCodeIntelligenceServerIsFoundByNameOrCommand) {
  McpServerConfig named;
  named.name = "My-Brontavix";
  McpServerConfig by_command;
  by_command.name = "graph";
  by_command.command = "/opt/BRONTAVIX/bin/server";
  McpServerConfig disabled = named;
  disabled.disabled = true;
  McpServerConfig other;
  other.name = "files";
  // The disabled entry is skipped even though its name matches. by_command precedes named in the
  // list, matches only by its command path in another letter case, and is the one returned.
  EXPECT_EQ(find_configured_brontavix({other, disabled, by_command, named}), "graph");
  EXPECT_EQ(find_configured_brontavix({other, disabled}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::cli
