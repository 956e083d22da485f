#pragma once

#include <optional>
#include <string_view>

namespace quorvel::cli {

// The environment variables that belong to one provider name.
struct ProviderVariables {
  std::string_view model;
  std::string_view base_url;
  std::string_view api_key;
};

// For "kimi", "glm", "zai" and "openai" (byte-exact); nothing for any other name.
[[nodiscard]] std::optional<ProviderVariables> provider_variables(std::string_view provider);

// The built-in base URL for a provider, billing and region; nothing for an unrecognised name.
// Unset billing counts as subscription and unset region as global, so callers pass
// `billing == Api` and `region == China`.
[[nodiscard]] std::optional<std::string_view> endpoint_for(std::string_view provider,
                                                           bool api_billing, bool china_region);

// The model used when neither the caller nor the provider's model variable names one.
[[nodiscard]] std::optional<std::string_view> default_model(std::string_view provider,
                                                            bool api_billing);

}  // namespace quorvel::cli
