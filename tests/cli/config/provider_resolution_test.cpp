#include "cli/config/provider_resolution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <variant>

#include "cli/config/config_loading.h"
#include "cli/base/endpoint_table.h"
#include "cli/base/mascot_glyph.h"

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

// What the client is built from.
struct Resolution {
  std::string provider;
  std::string client_name;
  std::string model;
  std::string base_url;
  std::optional<std::string> api_key;
};

const std::string kKimiCodingUrl = "https://api.kimi.com/coding/v1";
const std::string kNoKimiKey = "no API key for kimi. Run `quorvel init`, or set KIMI_API_KEY.";

// Kimi on the subscription, whose defaults most cases keep.
Resolution kimi(std::optional<std::string> api_key, std::string model = "kimi-for-coding",
                std::string base_url = kKimiCodingUrl) {
  return {"kimi", "kimi", std::move(model), std::move(base_url), std::move(api_key)};
}

struct ResolveCase {
  const char* label;
  Cli options;
  Vars env;
  // The error line, or what the client is built from.
  std::variant<std::string, Resolution> expected;
  std::optional<std::string> provider_override = {};
  std::optional<std::string> model_override = {};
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
  if (const auto* error = std::get_if<std::string>(&c.expected)) {
    ASSERT_FALSE(resolved) << "resolved to " << resolved->base_url;
    EXPECT_EQ(resolved.error().message, error_line(*error));
    return;
  }
  const auto& want = std::get<Resolution>(c.expected);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->provider, want.provider);
  EXPECT_EQ(resolved->client_name, want.client_name);
  EXPECT_EQ(resolved->model, want.model);
  EXPECT_EQ(resolved->base_url, want.base_url);
  EXPECT_EQ(resolved->api_key, want.api_key);
}

const ResolveCase kResolveCases[] = {
    {"nothing_configured", {}, {{"KIMI_API_KEY", "k"}}, kimi("k")},
    {"nothing_configured_no_key", {}, {}, kNoKimiKey},
    {"provider_variable_trimmed",
     {},
     {{"QUORVEL_PROVIDER", "  glm \t"}, {"ZAI_API_KEY", "z"}},
     Resolution{"glm", "glm", "glm-5.2", "https://api.z.ai/api/coding/paas/v4", "z"}},
    {"provider_option_not_trimmed",
     with([](Cli& o) { o.provider = " glm"; }),
     {},
     "Unknown provider:  glm"},
    {"zai_uses_zai_variables",
     with([](Cli& o) { o.provider = "zai"; }),
     {{"ZAI_MODEL_NAME", "glm-x"},
      {"ZAI_BASE_URL", " https://glm.local/v4 "},
      {"ZAI_API_KEY", "z"}},
     Resolution{"zai", "glm", "glm-x", "https://glm.local/v4", "z"}},
    {"capital_provider", with([](Cli& o) { o.provider = "Kimi"; }), {}, "Unknown provider: Kimi"},
    {"capital_provider_with_model",
     with([](Cli& o) {
       o.provider = "Kimi";
       o.model = "m";
     }),
     {},
     "Unknown provider: Kimi"},
    {"kimi_api_china",
     with([](Cli& o) {
       o.billing = Billing::Api;
       o.region = Region::China;
     }),
     {{"KIMI_API_KEY", "k"}},
     kimi("k", "kimi-k2.7-code", "https://api.moonshot.cn/v1")},
    {"kimi_subscription_china_ignores_region",
     with([](Cli& o) { o.region = Region::China; }),
     {{"KIMI_API_KEY", "k"}},
     kimi("k")},
    {"openai_api_billing",
     with([](Cli& o) {
       o.provider = "openai";
       o.billing = Billing::Api;
     }),
     {{"OPENAI_API_KEY", "o"}},
     Resolution{"openai", "openai", "gpt-4o-mini", "https://api.openai.com/v1", "o"}},
    {"blank_option_key_falls_back",
     with([](Cli& o) { o.api_key = "   "; }),
     {{"KIMI_API_KEY", " e "}},
     kimi("e")},
    {"blank_option_key_no_variable", with([](Cli& o) { o.api_key = "   "; }), {}, kNoKimiKey},
    {"option_key_trimmed",
     with([](Cli& o) { o.api_key = " k "; }),
     {{"KIMI_API_KEY", "e"}},
     kimi("k")},
    {"model_variable_trimmed",
     {},
     {{"KIMI_MODEL_NAME", "  m1  "}, {"KIMI_API_KEY", "k"}},
     kimi("k", "m1")},
    {"own_base_url_needs_no_key",
     {},
     {{"KIMI_BASE_URL", "https://proxy.local/v1"}},
     kimi(std::nullopt, "kimi-for-coding", "https://proxy.local/v1")},
    {"builtin_url_configured_needs_key",
     with([](Cli& o) { o.base_url = "https://api.kimi.com/coding/v1"; }),
     {},
     kNoKimiKey},
    {"builtin_url_with_slash_needs_no_key",
     with([](Cli& o) { o.base_url = "https://api.kimi.com/coding/v1/"; }),
     {},
     kimi(std::nullopt, "kimi-for-coding", "https://api.kimi.com/coding/v1/")},
    {"option_url_beats_variable",
     with([](Cli& o) { o.base_url = " https://a/v1"; }),
     {{"KIMI_BASE_URL", "https://b/v1"}},
     kimi(std::nullopt, "kimi-for-coding", " https://a/v1")},
    {"override_to_openai_ignores_kimi_options",
     with([](Cli& o) {
       o.provider = "kimi";
       o.model = "kimi-model";
       o.base_url = "https://kimi.local";
       o.api_key = "kimi-key";
     }),
     {{"OPENAI_MODEL_NAME", "gpt-x"},
      {"OPENAI_BASE_URL", "https://oa.local/v1"},
      {"OPENAI_API_KEY", "o"}},
     Resolution{"openai", "openai", "gpt-x", "https://oa.local/v1", "o"},
     "openai"},
    {"override_to_openai_without_key",
     with([](Cli& o) {
       o.provider = "kimi";
       o.api_key = "kimi-key";
     }),
     {},
     "no API key for openai. Run `quorvel init`, or set OPENAI_API_KEY.",
     "openai"},
    {"model_override_wins",
     with([](Cli& o) { o.model = "a"; }),
     {{"KIMI_API_KEY", "k"}},
     kimi("k", "b"),
     std::nullopt,
     "b"},
    {"same_provider_after_env_default",
     with([](Cli& o) {
       o.provider = std::nullopt;
       o.model = "m";
       o.api_key = "k";
     }),
     {{"QUORVEL_PROVIDER", "glm"}},
     Resolution{"glm", "glm", "m", "https://api.z.ai/api/coding/paas/v4", "k"},
     "glm"},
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
  const auto huge = request_timeout(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(huge, milliseconds(0));
  EXPECT_EQ(huge, request_timeout(std::uint64_t{1} << 62));
  // 0 is no limit: the longest one, not the shortest.
  EXPECT_EQ(request_timeout(0), huge);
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
  EXPECT_EQ(resolved.error().message, error_line(kNoKimiKey));
  EXPECT_EQ(warnings.str(), "");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quorvel::cli
