/*
 * Tests Config::from_toml, which turns TOML text into a Config or into one error for the whole
 * file. A parameterized table lists texts that must be accepted or rejected as a whole: unknown
 * keys, duplicates, exact enum spellings, the table form of billing, integer ranges and type
 * mismatches. Further tests check that every known key is read with its value, that absent keys
 * stay unset, and how floating values narrow to float. They also check that error messages name
 * the key and line but not the value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/config/config.h"

namespace quorvel::cli {
namespace {

// A TOML text and whether from_toml must return a value for it.
struct FileCase {
  const char* label;
  const char* text;
  bool ok;
};

class ConfigFileAccepts : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFileAccepts, AcceptsOrFailsTheWholeFile) {
  const auto& c = GetParam();
  auto config = Config::from_toml(c.text);
  // Only success or failure is compared; the text is streamed so a failing row shows its input.
  EXPECT_EQ(config.has_value(), c.ok) << c.text;
}

// Unknown keys are ignored, while enum values accept only exact lower-case spellings with no
// aliases. billing may also be a one-key table whose value is an empty table or empty array.
// max_tokens accepts up to 4294967295, the largest 32-bit unsigned value. A timeout one above the
// largest signed 64-bit integer falls outside TOML's integer range. mcp_servers must be an array
// of tables, not a keyed table.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileAccepts,
    ::testing::Values(
        FileCase{"empty", "", true}, FileCase{"comments_only", "# nothing\n  # here\n", true},
        FileCase{"unknown_keys", "Provider = 1\nmax_token = 'x'\n[other]\na = 1979-05-27\n", true},
        FileCase{"syntax_error", "model = \n", false},
        FileCase{"duplicate_key", "model = 'a'\nmodel = 'b'\n", false},
        FileCase{"billing_alias_credits", "billing = 'credits'\n", false},
        FileCase{"billing_alias_ppt", "billing = 'pay-per-token'\n", false},
        FileCase{"region_alias_cn", "region = 'cn'\n", false},
        FileCase{"region_alias_mainland", "region = 'mainland'\n", false},
        FileCase{"region_upper", "region = 'China'\n", false},
        FileCase{"billing_table_form", "billing = { api = {} }\n", true},
        FileCase{"billing_table_form_array", "billing = { subscription = [] }\n", true},
        FileCase{"billing_table_nonempty", "billing = { api = { x = 1 } }\n", false},
        FileCase{"billing_table_two_keys", "billing = { api = {}, subscription = {} }\n", false},
        FileCase{"billing_table_no_key", "billing = {}\n", false},
        FileCase{"billing_number", "billing = 1\n", false},
        FileCase{"temperature_string", "temperature = '1.0'\n", false},
        FileCase{"max_turns_negative", "max_turns = -1\n", false},
        FileCase{"max_tokens_too_big", "max_tokens = 4294967296\n", false},
        FileCase{"max_tokens_max", "max_tokens = 4294967295\n", true},
        FileCase{"timeout_beyond_toml", "timeout = 9223372036854775808\n", false},
        FileCase{"plan_string", "plan = 'true'\n", false},
        FileCase{"plan_integer", "plan = 1\n", false},
        FileCase{"allowed_paths_string", "allowed_paths = '/a'\n", false},
        FileCase{"allowed_paths_mixed", "allowed_paths = ['/a', 1]\n", false},
        FileCase{"model_datetime", "model = 1979-05-27T07:32:00Z\n", false},
        FileCase{"mcp_servers_keyed_table", "[mcp_servers.files]\nname = 'files'\n", false},
        FileCase{"mcp_servers_array_of_tables", "[[mcp_servers]]\nname = 'files'\n", true},
        FileCase{"mcp_servers_inline", "mcp_servers = [{ name = 'a' }, { name = 'b' }]\n", true},
        FileCase{"invalid_utf8_in_string", "model = \"\xff\"\n", false}),
    [](const auto& info) { return std::string(info.param.label); });

// One file sets every known key with edge values: an empty model, a hexadecimal max_tokens (0x10
// is 16), zero counts, the largest signed 64-bit budget and a repeated allowed path.
TEST(ConfigFile, ReadsEveryKnownKey) {
  auto config = Config::from_toml(R"(
provider = "glm"
model = ""
base_url = 'http://127.0.0.1:9/v1'
billing = "api"
region = "china"
api_key = "k"
records = "~/r.jsonl"
permission_mode = "accept_edits"
plan = false
search_url = "https://s/?q={query}"
allowed_paths = ["/a", "/b", "/a"]
timeout = 0
reasoning_effort = "max"
thinking_keep = true
max_tokens = 0x10
max_turns = 4294967295
temperature = 1
top_p = 0.5
thinking = true
project_context_files = ["AGENTS.md"]
additional_dirs = []
project_context_budget_tokens = 9223372036854775807
background_max_running_tasks = 0
skill_dirs = ["~/skills"]
[permissions]
rules = [{ action = "deny", tool = "bash" }]
)");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->provider, "glm");
  EXPECT_EQ(config->model, "");  // present, empty
  EXPECT_EQ(config->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(config->billing, Billing::Api);
  EXPECT_EQ(config->region, Region::China);
  EXPECT_EQ(config->records, std::filesystem::path("~/r.jsonl"));  // nothing expanded here
  EXPECT_EQ(config->plan, false);
  EXPECT_EQ(config->allowed_paths.size(), 3u);  // duplicates stay
  EXPECT_EQ(config->timeout, 0u);
  EXPECT_EQ(config->max_tokens, 16u);
  EXPECT_EQ(config->max_turns, 4294967295u);
  // The integer 1 is accepted for a float key and reads back as 1.0f.
  EXPECT_EQ(config->temperature, 1.0f);
  EXPECT_EQ(config->top_p, 0.5f);
  EXPECT_EQ(config->project_context_budget_tokens, 9223372036854775807u);
  EXPECT_EQ(config->background_max_running_tasks, 0u);
  EXPECT_TRUE(config->additional_dirs.empty());
  ASSERT_TRUE(config->permissions);
  ASSERT_EQ(config->permissions->rules.size(), 1u);
  EXPECT_EQ(config->permissions->rules[0].tool, "bash");
}

// An empty text gives a Config whose optional keys hold no value and whose lists are empty.
TEST(ConfigFile, AbsentKeysStayUnset) {
  auto config = Config::from_toml("");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->provider);
  EXPECT_FALSE(config->plan);
  EXPECT_FALSE(config->permissions);
  EXPECT_TRUE(config->mcp_servers.empty());
}

// TOML floats are doubles, and each one is narrowed to float. Values beyond float's range become
// infinities, and values between two floats round to the nearer: 16777217 needs 25 significant
// bits, so it rounds to 16777216.
TEST(ConfigFile, FloatsRoundToThirtyTwoBitsAndSaturateToInfinity) {
  struct Case {
    const char* text;
    float expected;
  };
  const Case cases[] = {
      {"temperature = 1e39", std::numeric_limits<float>::infinity()},
      {"temperature = -1e39", -std::numeric_limits<float>::infinity()},
      {"temperature = 3.4028235e38", std::numeric_limits<float>::max()},
      {"temperature = inf", std::numeric_limits<float>::infinity()},
      {"temperature = 0.1", 0.1f},
      {"temperature = 16777217", 16777216.0f},
  };
  for (const auto& c : cases) {
    auto config = Config::from_toml(c.text);
    ASSERT_TRUE(config) << c.text;
    EXPECT_EQ(config->temperature, c.expected) << c.text;
  }
  // NaN is checked on its own because it never compares equal, so only std::isnan can confirm it.
  auto nan = Config::from_toml("top_p = nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->top_p));
}

TEST(ConfigFile, ErrorsNameTheKeyButNeverTheValue) {
  // The type error on api_key fails the file even though a valid server table follows, and the
  // message names the key.
  auto config = Config::from_toml("api_key = 42\n[[mcp_servers]]\nname = 'x'\n");
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message.find("api_key"), std::string::npos);

  // Here the unquoted value is a syntax error; the message must give the line number but must not
  // echo the value.
  auto syntax = Config::from_toml("api_key = sk-very-secret\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message.find("sk-very-secret"), std::string::npos);
  EXPECT_NE(syntax.error().message.find("line 1"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::cli
