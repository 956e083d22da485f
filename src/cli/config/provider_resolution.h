#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cli/command_line/cli_options.h"
#include "cli/base/environment.h"

namespace quorvel::cli {

// The variable's value trimmed at both ends; unset, not UTF-8, or blank give nothing.
[[nodiscard]] std::optional<std::string> env_nonempty(const Environment& env,
                                                      std::string_view name);

// The given name exactly as written (even when empty), else QUORVEL_PROVIDER trimmed, else
// "kimi".
[[nodiscard]] std::string resolve_provider_name(const std::optional<std::string>& provider,
                                                const Environment& env = process_environment());

// Where a model id came from.
struct ModelSource {
  enum class Kind { Explicit, Environment, Default, UnsupportedProvider };
  Kind kind = Kind::UnsupportedProvider;
  std::string model;     // empty for UnsupportedProvider
  std::string variable;  // the model variable, for Environment only

  friend bool operator==(const ModelSource&, const ModelSource&) = default;
};

[[nodiscard]] ModelSource resolve_model(std::string_view provider,
                                        const std::optional<std::string>& explicit_model,
                                        bool api_billing,
                                        const Environment& env = process_environment());

// Unset billing counts as subscription, unset region as global.
[[nodiscard]] bool is_api_billing(const Cli& options);
[[nodiscard]] bool is_china_region(const Cli& options);

// Where a client for a provider is sent, and what chose it.
struct BaseUrlChoice {
  enum class Source { Options, Environment, BuiltIn, None };
  Source source = Source::None;
  // Empty for None: a provider name that is none of the four, with nothing else set.
  std::string url;
  // The base-URL variable, for Environment only.
  std::string_view variable;
};

// The options' base URL when `same_provider` (they were completed for `provider`), else the
// provider's base-URL variable, else its built-in endpoint for the options' plan and region.
[[nodiscard]] BaseUrlChoice choose_base_url(const Cli& options, std::string_view provider,
                                            bool same_provider, const Environment& env);

// A client goes without a key to any base URL but the provider's built-in endpoint (compared
// byte for byte): a local or self-hosted server may need none.
[[nodiscard]] bool requires_api_key(const Cli& options, std::string_view provider,
                                    std::string_view base_url);

// The GLM client's thinking override from ACP_GLM_THINKING.
enum class GlmThinkingOverride { None, ForcedOn, ForcedOff };
[[nodiscard]] GlmThinkingOverride glm_thinking_override(const Environment& env);

// Everything a provider client is built from.
struct ResolvedProvider {
  std::string provider;     // P: the resolved name as used ("zai" stays "zai")
  std::string client_name;  // what the client reports: "kimi", "glm" or "openai"
  std::string model;
  std::string base_url;
  std::optional<std::string> api_key;
  GlmThinkingOverride glm_thinking = GlmThinkingOverride::None;
};

// A failure to choose or build the provider client; `message` is shown to the user as is.
struct ProviderError {
  std::string message;
};

// Chooses provider, model, base URL and key. `provider_override` and `model_override` come
// from callers that switch provider or model; the options' own model, base URL and key only
// count when the options were completed for the same provider. Warns on `warnings` when a key
// would travel over plain http to a host that is not loopback.
[[nodiscard]] tl::expected<ResolvedProvider, ProviderError> resolve_provider(
    const Cli& options, const std::optional<std::string>& provider_override,
    const std::optional<std::string>& model_override, const Environment& env,
    std::ostream& warnings);

// The request timeout for `--timeout` seconds (300 when unset; 0 for no limit), saturating far
// below the point where a deadline computed from it could overflow.
[[nodiscard]] std::chrono::milliseconds request_timeout(std::optional<std::uint64_t> seconds);

}  // namespace quorvel::cli
