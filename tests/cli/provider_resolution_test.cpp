#include "cli/provider_resolution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cli/config_loading.h"
#include "cli/endpoint_table.h"
#include "cli/mascot_glyph.h"

namespace quorvel::cli {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

std::string error_line(std::string_view text) {
  return fmt::format("{} {}", mascot_glyph(GlyphRole::Error), text);
}

TEST(EndpointTable, EveryProviderBillingAndRegion) {
  struct Case {
    const char* provider;
    bool api;
    bool china;
    std::optional<std::string_view> url;
  };
  const Case cases[] = {
      {"kimi", false, false, "https://api.kimi.com/coding/v1"},
      {"kimi", false, true, "https://api.kimi.com/coding/v1"},
      {"kimi", true, false, "https://api.moonshot.ai/v1"},
      {"kimi", true, true, "https://api.moonshot.cn/v1"},
      {"glm", false, false, "https://api.z.ai/api/coding/paas/v4"},
      {"zai", false, true, "https://open.bigmodel.cn/api/coding/paas/v4"},
      {"glm", true, false, "https://api.z.ai/api/paas/v4"},
      {"zai", true, true, "https://open.bigmodel.cn/api/paas/v4"},
      {"openai", false, false, "https://api.openai.com/v1"},
      {"openai", true, true, "https://api.openai.com/v1"},
      {"Kimi", false, false, std::nullopt},
      {"", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_for(c.provider, c.api, c.china), c.url)
        << c.provider << " api=" << c.api << " china=" << c.china;
  }
}

struct ResolveCase {
  const char* label;
  Cli options;
  std::optional<std::string> provider_override;
  std::optional<std::string> model_override;
  Vars env;
  // Either an error line, or what the client is built from.
  std::optional<std::string> error;
  std::string provider = {};
  std::string client_name = {};
  std::string model = {};
  std::string base_url = {};
  std::optional<std::string> api_key = {};
};

Cli with(std::function<void(Cli&)> set) {
  Cli options;
  set(options);
  return options;
}

class ProviderResolution : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ProviderResolution, ResolvesOrFailsWithTheMessage) {
  const auto& c = GetParam();
  MapEnvironment env(c.env);
  std::ostringstream warnings;
  auto resolved = resolve_provider(c.options, c.provider_override, c.model_override, env, warnings);
  if (c.error) {
    ASSERT_FALSE(resolved) << "resolved to " << resolved->base_url;
    EXPECT_EQ(resolved.error().message, error_line(*c.error));
    return;
  }
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->provider, c.provider);
  EXPECT_EQ(resolved->client_name, c.client_name);
  EXPECT_EQ(resolved->model, c.model);
  EXPECT_EQ(resolved->base_url, c.base_url);
  EXPECT_EQ(resolved->api_key, c.api_key);
}

const ResolveCase kResolveCases[] = {
    {"nothing_configured",
     {},
     {},
     {},
     {{"KIMI_API_KEY", "k"}},
     std::nullopt,
     "kimi",
     "kimi",
     "kimi-for-coding",
     "https://api.kimi.com/coding/v1",
     "k"},
    {"nothing_configured_no_key",
     {},
     {},
     {},
     {},
     "no API key for kimi. Run `quorvel init`, or set KIMI_API_KEY."},
    {"provider_variable_trimmed",
     {},
     {},
     {},
     {{"QUORVEL_PROVIDER", "  glm \t"}, {"ZAI_API_KEY", "z"}},
     std::nullopt,
     "glm",
     "glm",
     "glm-5.2",
     "https://api.z.ai/api/coding/paas/v4",
     "z"},
    {"provider_option_not_trimmed",
     with([](Cli& o) { o.provider = " glm"; }),
     {},
     {},
     {},
     "Unknown provider:  glm"},
    {"zai_uses_zai_variables",
     with([](Cli& o) { o.provider = "zai"; }),
     {},
     {},
     {{"ZAI_MODEL_NAME", "glm-x"},
      {"ZAI_BASE_URL", " https://glm.local/v4 "},
      {"ZAI_API_KEY", "z"}},
     std::nullopt,
     "zai",
     "glm",
     "glm-x",
     "https://glm.local/v4",
     "z"},
    {"capital_provider",
     with([](Cli& o) { o.provider = "Kimi"; }),
     {},
     {},
     {},
     "Unknown provider: Kimi"},
    {"capital_provider_with_model",
     with([](Cli& o) {
       o.provider = "Kimi";
       o.model = "m";
     }),
     {},
     {},
     {},
     "Unknown provider: Kimi"},
    {"kimi_api_china",
     with([](Cli& o) {
       o.billing = Billing::Api;
       o.region = Region::China;
     }),
     {},
     {},
     {{"KIMI_API_KEY", "k"}},
     std::nullopt,
     "kimi",
     "kimi",
     "kimi-k2.7-code",
     "https://api.moonshot.cn/v1",
     "k"},
    {"kimi_subscription_china_ignores_region",
     with([](Cli& o) { o.region = Region::China; }),
     {},
     {},
     {{"KIMI_API_KEY", "k"}},
     std::nullopt,
     "kimi",
     "kimi",
     "kimi-for-coding",
     "https://api.kimi.com/coding/v1",
     "k"},
    {"openai_api_billing",
     with([](Cli& o) {
       o.provider = "openai";
       o.billing = Billing::Api;
     }),
     {},
     {},
     {{"OPENAI_API_KEY", "o"}},
     std::nullopt,
     "openai",
     "openai",
     "gpt-4o-mini",
     "https://api.openai.com/v1",
     "o"},
    {"blank_option_key_falls_back",
     with([](Cli& o) { o.api_key = "   "; }),
     {},
     {},
     {{"KIMI_API_KEY", " e "}},
     std::nullopt,
     "kimi",
     "kimi",
     "kimi-for-coding",
     "https://api.kimi.com/coding/v1",
     "e"},
    {"blank_option_key_no_variable",
     with([](Cli& o) { o.api_key = "   "; }),
     {},
     {},
     {},
     "no API key for kimi. Run `quorvel init`, or set KIMI_API_KEY."},
    {"option_key_trimmed",
     with([](Cli& o) { o.api_key = " k "; }),
     {},
     {},
     {{"KIMI_API_KEY", "e"}},
     std::nullopt,
     "kimi",
     "kimi",
     "kimi-for-coding",
     "https://api.kimi.com/coding/v1",
     "k"},
    {"model_variable_trimmed",
     {},
     {},
     {},
     {{"KIMI_MODEL_NAME", "  m1  "}, {"KIMI_API_KEY", "k"}},
     std::nullopt,
     "kimi",
     "kimi",
     "m1",
     "https://api.kimi.com/coding/v1",
     "k"},
    {"own_base_url_needs_no_key",
     {},
     {},
     {},
     {{"KIMI_BASE_URL", "https://proxy.local/v1"}},
     std::nullopt,
     "kimi",
     "kimi",
     "kimi-for-coding",
     "https://proxy.local/v1",
     std::nullopt},
    {"builtin_url_configured_needs_key",
     with([](Cli& o) { o.base_url = "https://api.kimi.com/coding/v1"; }),
     {},
     {},
     {},
     "no API key for kimi. Run `quorvel init`, or set KIMI_API_KEY."},
    {"builtin_url_with_slash_needs_no_key",
     with([](Cli& o) { o.base_url = "https://api.kimi.com/coding/v1/"; }),
     {},
     {},
     {},
     std::nullopt,
     "kimi",
     "kimi",
     "kimi-for-coding",
     "https://api.kimi.com/coding/v1/",
     std::nullopt},
    {"option_url_beats_variable",
     with([](Cli& o) { o.base_url = " https://a/v1"; }),
     {},
     {},
     {{"KIMI_BASE_URL", "https://b/v1"}},
     std::nullopt,
     "kimi",
     "kimi",
     "kimi-for-coding",
     " https://a/v1",
     std::nullopt},
    {"override_to_openai_ignores_kimi_options",
     with([](Cli& o) {
       o.provider = "kimi";
       o.model = "kimi-model";
       o.base_url = "https://kimi.local";
       o.api_key = "kimi-key";
     }),
     "openai",
     {},
     {{"OPENAI_MODEL_NAME", "gpt-x"},
      {"OPENAI_BASE_URL", "https://oa.local/v1"},
      {"OPENAI_API_KEY", "o"}},
     std::nullopt,
     "openai",
     "openai",
     "gpt-x",
     "https://oa.local/v1",
     "o"},
    {"override_to_openai_without_key",
     with([](Cli& o) {
       o.provider = "kimi";
       o.api_key = "kimi-key";
     }),
     "openai",
     {},
     {},
     "no API key for openai. Run `quorvel init`, or set OPENAI_API_KEY."},
    {"model_override_wins",
     with([](Cli& o) { o.model = "a"; }),
     {},
     "b",
     {{"KIMI_API_KEY", "k"}},
     std::nullopt,
     "kimi",
     "kimi",
     "b",
     "https://api.kimi.com/coding/v1",
     "k"},
    {"same_provider_after_env_default",
     with([](Cli& o) {
       o.provider = std::nullopt;
       o.model = "m";
       o.api_key = "k";
     }),
     "glm",
     {},
     {{"QUORVEL_PROVIDER", "glm"}},
     std::nullopt,
     "glm",
     "glm",
     "m",
     "https://api.z.ai/api/coding/paas/v4",
     "k"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProviderResolution, ::testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ProviderResolutionDetails, ModelSources) {
  MapEnvironment env(Vars{{"ZAI_MODEL_NAME", " z "}});
  EXPECT_EQ(resolve_model("anything", "m", false, env),
            (ModelSource{ModelSource::Kind::Explicit, "m", ""}));
  EXPECT_EQ(resolve_model("zai", std::nullopt, false, env),
            (ModelSource{ModelSource::Kind::Environment, "z", "ZAI_MODEL_NAME"}));
  EXPECT_EQ(resolve_model("kimi", std::nullopt, true, env),
            (ModelSource{ModelSource::Kind::Default, "kimi-k2.7-code", ""}));
  EXPECT_EQ(resolve_model("nope", std::nullopt, true, env).kind,
            ModelSource::Kind::UnsupportedProvider);
  EXPECT_EQ(resolve_provider_name(std::string(""), env), "");
  MapEnvironment invalid(Vars{{"QUORVEL_PROVIDER", "gl\xffm"}});
  EXPECT_EQ(resolve_provider_name(std::nullopt, invalid), "kimi");
}

TEST(ProviderResolutionDetails, GlmThinkingOverride) {
  struct Case {
    std::optional<std::string> value;
    GlmThinkingOverride expected;
  };
  const Case cases[] = {
      {std::nullopt, GlmThinkingOverride::None}, {"TRUE", GlmThinkingOverride::ForcedOn},
      {"ON", GlmThinkingOverride::ForcedOn},     {"Yes", GlmThinkingOverride::ForcedOn},
      {"1", GlmThinkingOverride::ForcedOn},      {"0", GlmThinkingOverride::ForcedOff},
      {"nope", GlmThinkingOverride::ForcedOff},  {"", GlmThinkingOverride::None},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    if (c.value) env.set("ACP_GLM_THINKING", *c.value);
    env.set("ZAI_API_KEY", "z");
    Cli options;
    options.provider = "glm";
    std::ostringstream warnings;
    auto resolved = resolve_provider(options, std::nullopt, std::nullopt, env, warnings);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->glm_thinking, c.expected) << c.value.value_or("<unset>");
  }
}

TEST(ProviderResolutionDetails, WarnsWhenAKeyWouldTravelOverPlainHttp) {
  struct Case {
    const char* url;
    bool warns;
  };
  const Case cases[] = {
      {"http://models.example.com/v1", true},
      {"HTTP://user:hunter2@models.example.com:8080/v1", true},
      {"http://127.0.0.1:8080/v1", false},
      {"http://127.9.9.9/v1", false},
      {"http://localhost:1/v1", false},
      {"http://[::1]:1/v1", false},
      {"http://[::ffff:127.0.0.1]/v1", false},
      {"https://models.example.com/v1", false},
  };
  for (const auto& c : cases) {
    Cli options;
    options.base_url = c.url;
    options.api_key = "sk-secret";
    std::ostringstream warnings;
    auto resolved =
        resolve_provider(options, std::nullopt, std::nullopt, MapEnvironment{}, warnings);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(!warnings.str().empty(), c.warns) << c.url;
    EXPECT_EQ(warnings.str().find("hunter2"), std::string::npos);
    EXPECT_EQ(warnings.str().find("sk-secret"), std::string::npos);
  }
  // Without a key there is nothing to protect.
  Cli options;
  options.base_url = "http://models.example.com/v1";
  std::ostringstream warnings;
  ASSERT_TRUE(resolve_provider(options, std::nullopt, std::nullopt, MapEnvironment{}, warnings));
  EXPECT_EQ(warnings.str(), "");
}

TEST(ProviderResolutionDetails, RequestTimeoutSaturates) {
  using std::chrono::milliseconds;
  EXPECT_EQ(request_timeout(std::nullopt), milliseconds(300000));
  EXPECT_EQ(request_timeout(7), milliseconds(7000));
  EXPECT_EQ(request_timeout(0), milliseconds(1));
  const auto huge = request_timeout(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(huge, milliseconds(0));
  EXPECT_EQ(huge, request_timeout(std::uint64_t{1} << 62));
  // A deadline from it stays representable.
  EXPECT_GT(std::chrono::steady_clock::now() + huge, std::chrono::steady_clock::now());
}

TEST(ProviderResolutionDetails, FreshHomeWithoutKeyFailsForKimi) {
  char pattern[] = "/tmp/quorvel-home-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path home = pattern;
  MapEnvironment env(Vars{{"HOME", home.string()}});
  Cli options;
  std::ostringstream warnings;
  const Config config = load_config(
      options, FolderSources{env, [] { return std::optional<std::filesystem::path>(); }}, warnings);
  apply_config_defaults(options, config, env);
  auto resolved = resolve_provider(options, options.provider, options.model, env, warnings);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message,
            error_line("no API key for kimi. Run `quorvel init`, or set KIMI_API_KEY."));
  EXPECT_EQ(warnings.str(), "");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quorvel::cli
