/*
 * Checks how Config::from_toml reads the mcp_servers and permissions tables. A table of TOML
 * snippets must each be accepted or refused as a whole. Single tests then pin the defaults, the
 * values of a full entry, the positional array forms and the order of permission rules. Each test
 * parses its own text, so no state passes between them. The last test checks that the timeout
 * accessors turn a huge configured value into a duration that can still be added to a steady_clock
 * time point.
 */
#include <gtest/gtest.h>

#include "cli/config/config.h"

namespace quorvel::cli {
namespace {

namespace perm = agent_core::permissions;

// One snippet and whether parsing must succeed. The label becomes the test name through the
// generator at the end of the instantiation, so it must stay unique and hold only letters, digits
// and underscores.
struct TableCase {
  const char* label;
  const char* text;
  bool ok;
};

class ConfigTablesAccept : public ::testing::TestWithParam<TableCase> {};

// Only success or failure is compared, and the snippet is printed on a mismatch. One bad entry
// among good ones must still yield no config, as the first case shows with a second server that
// has a command but no name.
TEST_P(ConfigTablesAccept, AcceptsOrFailsTheWholeFile) {
  const auto& c = GetParam();
  auto config = Config::from_toml(c.text);
  EXPECT_EQ(config.has_value(), c.ok) << c.text;
}

// Unknown server keys are ignored whatever their type. Timeouts must be non-negative integers: 0
// passes, while -1, '1' and 1.0 fail. args must be an array, env values strings and redirect_port
// within 0 to 65535. scopes must be a string, and a rule action a lowercase name or a table. The
// positional forms need at least five items, so a four-item server or rule is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigTablesAccept,
    ::testing::Values(
        // Server entries.
        TableCase{"server_missing_name_fails_all",
                  "[[mcp_servers]]\nname = 'a'\n[[mcp_servers]]\ncommand = 'b'\n", false},
        TableCase{"server_empty_name_and_command", "[[mcp_servers]]\nname = ''\ncommand = ''\n",
                  true},
        TableCase{"server_unknown_keys", "[[mcp_servers]]\nname='a'\ntimeout_ms='x'\ntype=[1]\n",
                  true},
        TableCase{"startup_timeout_negative", "[[mcp_servers]]\nname='a'\nstartup_timeout_ms=-1\n",
                  false},
        TableCase{"startup_timeout_string", "[[mcp_servers]]\nname='a'\nstartup_timeout_ms='1'\n",
                  false},
        TableCase{"startup_timeout_float", "[[mcp_servers]]\nname='a'\ntool_timeout_ms=1.0\n",
                  false},
        TableCase{"startup_timeout_zero", "[[mcp_servers]]\nname='a'\nstartup_timeout_ms=0\n",
                  true},
        TableCase{"args_string", "[[mcp_servers]]\nname='a'\nargs='-x'\n", false},
        TableCase{"args_empty", "[[mcp_servers]]\nname='a'\nargs=[]\n", true},
        TableCase{"env_integer", "[[mcp_servers]]\nname='a'\nenv={ A = 1 }\n", false},
        TableCase{"env_string", "[[mcp_servers]]\nname='a'\n[mcp_servers.env]\nA = '1'\n", true},
        TableCase{"disabled_string", "[[mcp_servers]]\nname='a'\ndisabled='true'\n", false},
        TableCase{"server_as_string", "mcp_servers = ['a']\n", false},
        TableCase{"server_positional", "mcp_servers = [['a', 'cmd', ['x'], {}, 'http://u']]\n",
                  true},
        TableCase{"server_positional_short", "mcp_servers = [['a', 'cmd', ['x'], {}]]\n", false},
        // OAuth.
        TableCase{"oauth_port_too_big",
                  "[[mcp_servers]]\nname='a'\n[mcp_servers.oauth]\nredirect_port=65536\n", false},
        TableCase{"oauth_port_max",
                  "[[mcp_servers]]\nname='a'\n[mcp_servers.oauth]\nredirect_port=65535\n", true},
        TableCase{"oauth_port_zero", "[[mcp_servers]]\nname='a'\noauth={ redirect_port = 0 }\n",
                  true},
        TableCase{"oauth_scopes_array", "[[mcp_servers]]\nname='a'\noauth={ scopes = ['a'] }\n",
                  false},
        TableCase{"oauth_as_string", "[[mcp_servers]]\nname='a'\noauth='x'\n", false},
        // Permissions.
        TableCase{"permissions_without_rules", "[permissions]\n", true},
        TableCase{"permissions_empty_rules", "permissions = { rules = [] }\n", true},
        TableCase{"rule_without_action", "[[permissions.rules]]\ntool = 'bash'\n", false},
        TableCase{"rule_action_capital", "[[permissions.rules]]\naction = 'Allow'\n", false},
        TableCase{"rule_action_integer", "[[permissions.rules]]\naction = 0\n", false},
        TableCase{"rule_scope_unknown", "[[permissions.rules]]\naction='deny'\nscope='forever'\n",
                  false},
        TableCase{"rule_action_table_form", "[[permissions.rules]]\naction = { prompt = [] }\n",
                  true},
        TableCase{"rules_single_table", "[permissions.rules]\naction = 'deny'\n", false},
        TableCase{"permissions_positional", "permissions = [[['n', 't', 'p', 'c', 'deny']]]\n",
                  true},
        TableCase{"rule_positional_short", "permissions = [[['n', 't', 'p', 'c']]]\n", false},
        TableCase{"permissions_as_bool", "permissions = true\n", false}),
    [](const auto& info) { return std::string(info.param.label); });

// timeout_ms is not a known key, so it is skipped and the entry must equal a McpServerConfig
// holding just the name. The last two checks pin the defaults it is compared with at 30000 and
// 60000 ms.
TEST(ConfigTables, ServerWithOnlyNameTakesTheDefaults) {
  auto config = Config::from_toml("[[mcp_servers]]\nname = 'files'\ntimeout_ms = 5\n");
  ASSERT_TRUE(config);
  McpServerConfig expected;
  expected.name = "files";
  ASSERT_EQ(config->mcp_servers.size(), 1u);
  EXPECT_EQ(config->mcp_servers[0], expected);
  EXPECT_EQ(expected.startup_timeout_ms, 30000u);
  EXPECT_EQ(expected.tool_timeout_ms, 60000u);
}

TEST(ConfigTables, ReadsAFullServerEntry) {
  auto config = Config::from_toml(R"(
[[mcp_servers]]
name = "remote"
command = "npx"
args = ["-y", "server"]
url = "https://mcp.example/mcp"
token = "t"
startup_timeout_ms = 1
tool_timeout_ms = 2
disabled = true
[mcp_servers.env]
A = "1"
[mcp_servers.oauth]
client_id = "c"
client_secret = "s"
scopes = "read write"

[[mcp_servers]]
name = "remote"
)");
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_EQ(config->mcp_servers.size(), 2u);  // duplicates are the merge's business
  const auto& server = config->mcp_servers[0];
  EXPECT_EQ(server.command, "npx");
  EXPECT_EQ(server.args, (std::vector<std::string>{"-y", "server"}));
  EXPECT_EQ(server.env.at("A"), "1");
  EXPECT_EQ(server.url, "https://mcp.example/mcp");
  EXPECT_EQ(server.token, "t");
  EXPECT_EQ(server.startup_timeout_ms, 1u);
  EXPECT_EQ(server.tool_timeout_ms, 2u);
  EXPECT_TRUE(server.disabled);
  ASSERT_TRUE(server.oauth);
  EXPECT_EQ(server.oauth->client_secret, "s");
  EXPECT_EQ(server.oauth->scopes, "read write");
  // The oauth table sets no redirect_port, so the default 8765 stands while the given fields are
  // read.
  EXPECT_EQ(server.oauth->redirect_port, 8765);
}

TEST(ConfigTables, EmptyOAuthTableTakesTheDefaults) {
  auto config = Config::from_toml("[[mcp_servers]]\nname='a'\noauth = {}\n");
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->mcp_servers[0].oauth);
  // An empty inline table still creates the oauth value, equal to a default-built McpOAuthConfig,
  // instead of leaving it unset.
  EXPECT_EQ(*config->mcp_servers[0].oauth, McpOAuthConfig{});
  EXPECT_FALSE(config->mcp_servers[0].oauth->client_secret);
}

TEST(ConfigTables, PositionalServerFillsLaterFieldsWithDefaults) {
  // Items are read by position: name, command, args, env, url, token, startup and tool timeouts,
  // disabled, then a one-item array giving the oauth client id. An extra eleventh item does not
  // make parsing fail.
  auto config = Config::from_toml(
      "mcp_servers = [['a', 'cmd', ['x'], { K = 'v' }, '', 't', 5, 6, true, "
      "['id'], 'ignored']]\n");
  ASSERT_TRUE(config) << config.error().message;
  const auto& server = config->mcp_servers[0];
  EXPECT_EQ(server.url, "");
  EXPECT_EQ(server.token, "t");
  EXPECT_EQ(server.startup_timeout_ms, 5u);
  EXPECT_TRUE(server.disabled);
  ASSERT_TRUE(server.oauth);
  EXPECT_EQ(server.oauth->client_id, "id");
}

// Rules come back in file order. The second rule omits name, tool and scope, so those optionals
// stay empty and the scope falls back to Once. The TOML escape in the command leaves one backslash
// before the s.
TEST(ConfigTables, RulesKeepFileOrderAndDefaultScopeOnce) {
  auto config = Config::from_toml(R"(
[[permissions.rules]]
name = "no-push"
tool = "bash"
command = "git\\s+push"
action = "deny"
scope = "always"

[[permissions.rules]]
path = "**/*.md"
action = "allow"
)");
  ASSERT_TRUE(config) << config.error().message;
  const auto& rules = config->permissions->rules;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "no-push");
  EXPECT_EQ(rules[0].command, "git\\s+push");
  EXPECT_EQ(rules[0].action, perm::PolicyAction::Deny);
  EXPECT_EQ(rules[0].scope, perm::ApprovalScope::Always);
  EXPECT_FALSE(rules[1].name);
  EXPECT_FALSE(rules[1].tool);
  EXPECT_EQ(rules[1].action, perm::PolicyAction::Allow);
  EXPECT_EQ(rules[1].scope, perm::ApprovalScope::Once);
}

}  // namespace
}  // namespace quorvel::cli

namespace quorvel::cli {
namespace {

// startup_timeout_ms is the largest signed 64-bit integer, yet startup_timeout() must give a
// duration that lands after now when added to it. A value of 0 stays 0, and an unset value gives
// the 30000 ms default.
TEST(ConfigTables, ServerTimeoutsSaturateIntoUsableDeadlines) {
  auto config = Config::from_toml(
      "[[mcp_servers]]\nname='a'\nstartup_timeout_ms=9223372036854775807\ntool_timeout_ms=0\n");
  ASSERT_TRUE(config);
  const auto& server = config->mcp_servers[0];
  EXPECT_EQ(server.tool_timeout(), std::chrono::milliseconds(0));
  EXPECT_EQ(McpServerConfig{}.startup_timeout(), std::chrono::milliseconds(30000));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GT(now + server.startup_timeout(), now);
}

}  // namespace
}  // namespace quorvel::cli
