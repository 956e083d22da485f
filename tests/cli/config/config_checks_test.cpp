/*
 * Checks the doctor health checks for provider, endpoint, API key, model and permission mode
 * against fixed option and environment cases, comparing each result's name, status and message. A
 * parameterized suite builds a Cli from each case's setter and wraps the case's variables in a
 * MapEnvironment. It then runs four checks in a fixed order, so each result lines up with the
 * case's expected list by index. A separate test drives the permissions check through a small
 * table of --yes and mode values.
 */
#include "cli/config/config_checks.h"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// One table row: a label used in failure output and in the test name, an optional setter that
// edits a default Cli, and the environment variables the checks may read.
struct ChecksCase {
  const char* label;
  // May be null, in which case the default-constructed options are checked as they are.
  std::function<void(Cli&)> set;
  Vars env;
  // Expected lines in the health check's order: provider, endpoint, api key, model.
  std::vector<DoctorCheck> expected;
};

// Short aliases keep each expected line in kCases on one row.
constexpr auto Ok = CheckStatus::Ok;
constexpr auto Warn = CheckStatus::Warning;
constexpr auto Err = CheckStatus::Error;

class ConfigChecks : public ::testing::TestWithParam<ChecksCase> {};

TEST_P(ConfigChecks, JudgesProviderEndpointKeyAndModel) {
  const auto& c = GetParam();
  Cli options;
  if (c.set) c.set(options);
  MapEnvironment env(c.env);
  // The order of these four calls must match the order of every case's expected list, because
  // results are compared by position.
  const std::vector<DoctorCheck> actual = {
      doctor::check_provider(options), doctor::check_endpoint(options, env),
      doctor::check_api_key(options, env), doctor::check_model(options, env)};
  // A size mismatch would make the indexed loop read past the end of one vector, so it stops the
  // test instead of only recording a failure.
  ASSERT_EQ(actual.size(), c.expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].name, c.expected[i].name) << c.label;
    // The check's name is streamed so that a status failure says which of the four lines differed.
    EXPECT_EQ(actual[i].status, c.expected[i].status) << c.label << " " << actual[i].name;
    EXPECT_EQ(actual[i].message, c.expected[i].message) << c.label;
  }
}

// The rows show several rules. Provider names match case-sensitively, so a capitalised name is
// unknown and the endpoint and model checks fail. The provider variable in the environment is not
// consulted by these checks. Credentials and query text are stripped from a base URL taken from
// the environment before it is shown.
const ChecksCase kCases[] = {
    {"nothing configured",
     nullptr,
     {},
     {{"provider", Warn, "no provider configured; will default to 'kimi'"},
      {"endpoint", Ok, "https://api.kimi.com/coding/v1  (Coding Plan subscription)"},
      {"api key", Err, "no API key for kimi; run `quorvel init`, or set KIMI_API_KEY"},
      {"model", Warn, "no model configured; defaulting to kimi-for-coding"}}},
    {"zai",
     [](Cli& o) { o.provider = "zai"; },
     {{"ZAI_API_KEY", "secret"}},
     {{"provider", Ok, "provider set to zai"},
      {"endpoint", Ok, "https://api.z.ai/api/coding/paas/v4  (Coding Plan subscription, Global)"},
      {"api key", Ok, "using ZAI_API_KEY"},
      {"model", Warn, "no model configured; defaulting to glm-5.2"}}},
    {"capital K",
     [](Cli& o) { o.provider = "Kimi"; },
     {},
     {{"provider", Err, "unknown provider 'Kimi' (expected one of: kimi, glm, zai, openai)"},
      {"endpoint", Err, "no endpoint for provider Kimi"},
      {"api key", Warn, "unknown provider 'Kimi'; cannot tell which API key it needs"},
      {"model", Err, "cannot resolve a model: unknown provider 'Kimi'"}}},
    {"capital K with model and key",
     [](Cli& o) {
       // With the provider unknown, a model and key set directly still pass their own checks while
       // the provider and endpoint checks fail.
       o.provider = "Kimi";
       o.model = "m";
       o.api_key = "k";
     },
     {},
     {{"provider", Err, "unknown provider 'Kimi' (expected one of: kimi, glm, zai, openai)"},
      {"endpoint", Err, "no endpoint for provider Kimi"},
      {"api key", Ok, "API key is configured"},
      {"model", Ok, "model set to m"}}},
    {"kimi api china",
     [](Cli& o) {
       // Pay-per-token billing with the China region selects a different endpoint, and the spaces
       // around the model variable's value are trimmed in the message.
       o.provider = "kimi";
       o.billing = Billing::Api;
       o.region = Region::China;
     },
     {{"KIMI_MODEL_NAME", " k2 "}},
     {{"provider", Ok, "provider set to kimi"},
      {"endpoint", Ok, "https://api.moonshot.cn/v1  (API credits (pay-per-token), Mainland China)"},
      {"api key", Err, "no API key for kimi; run `quorvel init`, or set KIMI_API_KEY"},
      {"model", Ok, "model set to k2 (from KIMI_MODEL_NAME)"}}},
    {"kimi subscription china",
     [](Cli& o) { o.region = Region::China; },
     {{"QUORVEL_PROVIDER", "kimi"}},
     {{"provider", Warn, "no provider configured; will default to 'kimi'"},
      {"endpoint", Ok, "https://api.kimi.com/coding/v1  (Coding Plan subscription)"},
      {"api key", Err, "no API key for kimi; run `quorvel init`, or set KIMI_API_KEY"},
      {"model", Warn, "no model configured; defaulting to kimi-for-coding"}}},
    {"openai with variable key and pinned url",
     [](Cli& o) {
       // The pinned base URL is reported instead of the base-URL variable, and the blank api_key
       // counts as unset, so the key variable is used.
       o.provider = "openai";
       o.base_url = "https://api.openai.com/v1";
       o.api_key = "  ";
     },
     {{"OPENAI_API_KEY", "sk"}, {"OPENAI_BASE_URL", "https://ignored/v1"}},
     {{"provider", Ok, "provider set to openai"},
      {"endpoint", Ok, "https://api.openai.com/v1 (pinned)"},
      {"api key", Ok, "using OPENAI_API_KEY"},
      {"model", Warn, "no model configured; defaulting to gpt-4o-mini"}}},
    {"openai billing unset",
     [](Cli& o) { o.provider = "openai"; },
     {},
     {{"provider", Ok, "provider set to openai"},
      {"endpoint", Ok, "https://api.openai.com/v1  (Coding Plan subscription)"},
      {"api key", Err, "no API key for openai; run `quorvel init`, or set OPENAI_API_KEY"},
      {"model", Warn, "no model configured; defaulting to gpt-4o-mini"}}},
    {"openai at the base-URL variable's server, which needs no key",
     [](Cli& o) { o.provider = "openai"; },
     {{"OPENAI_BASE_URL", "http://u:pw@127.0.0.1:8/v1?k=s"}},
     {{"provider", Ok, "provider set to openai"},
      {"endpoint", Ok, "http://127.0.0.1:8/v1 (from OPENAI_BASE_URL)"},
      {"api key", Ok, "no API key; none is needed for http://127.0.0.1:8/v1"},
      {"model", Warn, "no model configured; defaulting to gpt-4o-mini"}}},
    {"glm pinned to a local server, which needs no key",
     [](Cli& o) {
       // A pinned local http address needs no key, and the base-URL variable does not replace the
       // pinned endpoint.
       o.provider = "glm";
       o.base_url = "http://localhost:8/v4";
     },
     {{"ZAI_BASE_URL", "https://ignored/v4"}},
     {{"provider", Ok, "provider set to glm"},
      {"endpoint", Ok, "http://localhost:8/v4 (pinned)"},
      {"api key", Ok, "no API key; none is needed for http://localhost:8/v4"},
      {"model", Warn, "no model configured; defaulting to glm-5.2"}}},
};

// Test names may only contain letters, digits and underscores, so every other character of the
// label becomes an underscore; "capital K" becomes "capital_K".
INSTANTIATE_TEST_SUITE_P(Cases, ConfigChecks, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.label;
  for (auto& ch : name) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// With --yes set, the check warns regardless of mode, even an unrecognised one; otherwise mode
// names must match exactly, so a capitalised name is an error.
TEST(ConfigChecksPermissions, ModeAndYes) {
  struct Case {
    bool yes;
    std::optional<std::string> mode;
    CheckStatus status;
    const char* message;
  };
  const Case cases[] = {
      {true, "nonsense", Warn, "--yes is set; all permission checks are bypassed"},
      {false, std::nullopt, Ok, "using default permission mode"},
      {false, "accept_edits", Ok, "permission mode set to accept_edits"},
      {false, "Default", Err,
       "unknown permission mode 'Default' (expected 'default', 'accept_edits', or "
       "'bypass_permissions')"},
  };
  for (const auto& c : cases) {
    Cli options;
    options.yes = c.yes;
    options.permission_mode = c.mode;
    // The whole result, name included, is compared in one expectation.
    EXPECT_EQ(doctor::check_permissions(options),
              (DoctorCheck{"permissions", c.status, c.message}));
  }
}

}  // namespace
}  // namespace quorvel::cli
