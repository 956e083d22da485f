/*
 * Maps a provider name to its environment variable names, its built-in base URL and its default
 * model. Each lookup is a byte-exact comparison chain that returns nothing for an unknown name.
 * "glm" and "zai" share every entry.
 */
#include "cli/base/endpoint_table.h"

namespace quorvel::cli {

namespace {

constexpr ProviderVariables kKimiVariables{"KIMI_MODEL_NAME", "KIMI_BASE_URL", "KIMI_API_KEY"};
constexpr ProviderVariables kZaiVariables{"ZAI_MODEL_NAME", "ZAI_BASE_URL", "ZAI_API_KEY"};
constexpr ProviderVariables kOpenAiVariables{"OPENAI_MODEL_NAME", "OPENAI_BASE_URL",
                                             "OPENAI_API_KEY"};

// The two spellings are aliases, so each table treats them the same.
bool is_glm(std::string_view provider) {
  return provider == "glm" || provider == "zai";
}

}  // namespace

std::optional<ProviderVariables> provider_variables(std::string_view provider) {
  if (provider == "kimi") return kKimiVariables;
  if (is_glm(provider)) return kZaiVariables;
  if (provider == "openai") return kOpenAiVariables;
  return std::nullopt;
}

// Billing chooses between a subscription path and a pay-per-call path, and region chooses the
// host. For example, "zai" with api_billing false and china_region true gives the China host with
// the coding path.
std::optional<std::string_view> endpoint_for(std::string_view provider, bool api_billing,
                                             bool china_region) {
  if (provider == "kimi") {
    // For this provider, subscription billing uses one host whatever the region.
    if (!api_billing) return "https://api.kimi.com/coding/v1";
    return china_region ? "https://api.moonshot.cn/v1" : "https://api.moonshot.ai/v1";
  }
  if (is_glm(provider)) {
    if (api_billing) {
      return china_region ? "https://open.bigmodel.cn/api/paas/v4" : "https://api.z.ai/api/paas/v4";
    }
    return china_region ? "https://open.bigmodel.cn/api/coding/paas/v4"
                        : "https://api.z.ai/api/coding/paas/v4";
  }
  // This provider ignores both billing and region.
  if (provider == "openai") return "https://api.openai.com/v1";
  return std::nullopt;
}

std::optional<std::string_view> default_model(std::string_view provider, bool api_billing) {
  // Only this provider's default model depends on billing.
  if (provider == "kimi") return api_billing ? "kimi-k2.7-code" : "kimi-for-coding";
  if (is_glm(provider)) return "glm-5.2";
  if (provider == "openai") return "gpt-4o-mini";
  return std::nullopt;
}

}  // namespace quorvel::cli
