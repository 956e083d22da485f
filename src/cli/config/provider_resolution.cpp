/*
 * Turns the command-line options and the environment into the provider, model, base URL and API
 * key that a client is built from. resolve_provider is the entry point. It first names the
 * provider: the override, then the options, then QUORVEL_PROVIDER, then "kimi". It takes model,
 * URL and key from the options only when the options were filled for that same provider; otherwise
 * it uses the provider's variables or its built-in endpoint. Every environment value goes through
 * env_nonempty, so a blank or non-UTF-8 value counts as unset, and failures come back as
 * ProviderError text marked with the error glyph.
 */
#include "cli/config/provider_resolution.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/base/endpoint_table.h"
#include "cli/base/endpoint_url.h"
#include "cli/base/mascot_glyph.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli {

namespace {

std::string error_text(std::string_view message) {
  return fmt::format("{} {}", mascot_glyph(GlyphRole::Error), message);
}

ProviderError unknown_provider(std::string_view provider) {
  return ProviderError{error_text(fmt::format("Unknown provider: {}", provider))};
}

// Silent without a key, or when exposes_key finds the URL does not expose it; the host goes
// through lossy_utf8 so URL bytes that are not UTF-8 still print.
void warn_if_key_unprotected(const ResolvedProvider& resolved, std::ostream& warnings) {
  if (!resolved.api_key || !exposes_key(resolved.base_url)) return;
  const std::string_view host = url_host(resolved.base_url);
  warnings << mascot_glyph(GlyphRole::Notice) << " warning: the API key for " << resolved.provider
           << " will be sent unencrypted over plain http to " << platform::lossy_utf8(host)
           << "; use an https base URL\n";
}

std::string_view client_name_for(std::string_view provider) {
  // "zai" shares the GLM client: ResolvedProvider keeps "zai" as provider while client_name
  // becomes "glm".
  if (provider == "glm" || provider == "zai") return "glm";
  return provider;
}

}  // namespace

std::optional<std::string> env_nonempty(const Environment& env, std::string_view name) {
  auto value = env.raw(name);
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = platform::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string resolve_provider_name(const std::optional<std::string>& provider,
                                  const Environment& env) {
  if (provider) return *provider;
  if (auto from_env = env_nonempty(env, "QUORVEL_PROVIDER")) return *from_env;
  return "kimi";
}

ModelSource resolve_model(std::string_view provider,
                          const std::optional<std::string>& explicit_model, bool api_billing,
                          const Environment& env) {
  // An explicit model is returned before the provider is looked up, so an unknown provider with a
  // model still gets here; resolve_provider refuses it later, once variables proves empty.
  if (explicit_model) return {ModelSource::Kind::Explicit, *explicit_model, {}};
  const auto variables = provider_variables(provider);
  if (!variables) return {ModelSource::Kind::UnsupportedProvider, {}, {}};
  if (auto from_env = env_nonempty(env, variables->model)) {
    return {ModelSource::Kind::Environment, *from_env, std::string(variables->model)};
  }
  return {ModelSource::Kind::Default, std::string(*default_model(provider, api_billing)), {}};
}

bool is_api_billing(const Cli& options) {
  return options.billing == Billing::Api;
}
bool is_china_region(const Cli& options) {
  return options.region == Region::China;
}

BaseUrlChoice choose_base_url(const Cli& options, std::string_view provider, bool same_provider,
                              const Environment& env) {
  if (same_provider && options.base_url) {
    return {BaseUrlChoice::Source::Options, *options.base_url, {}};
  }
  const auto variables = provider_variables(provider);
  // The variable is only read for a known provider; otherwise the built-in endpoint is tried, and
  // a provider with neither yields Source::None and an empty url.
  if (auto from_env = variables ? env_nonempty(env, variables->base_url) : std::nullopt) {
    return {BaseUrlChoice::Source::Environment, std::move(*from_env), variables->base_url};
  }
  if (auto builtin = endpoint_for(provider, is_api_billing(options), is_china_region(options))) {
    return {BaseUrlChoice::Source::BuiltIn, std::string(*builtin), {}};
  }
  return {};
}

bool requires_api_key(const Cli& options, std::string_view provider, std::string_view base_url) {
  const auto builtin = endpoint_for(provider, is_api_billing(options), is_china_region(options));
  // Byte comparison: a base URL from the environment equal to the built-in still needs a key,
  // while the same URL with a trailing slash added needs none.
  return builtin && *builtin == base_url;
}

GlmThinkingOverride glm_thinking_override(const Environment& env) {
  auto value = env_nonempty(env, "ACP_GLM_THINKING");
  if (!value) return GlmThinkingOverride::None;
  const std::string lowered = platform::to_lower(*value);
  // Any other non-blank value, such as "off" or "2", forces thinking off rather than leaving it at
  // None.
  const bool on = lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
  return on ? GlmThinkingOverride::ForcedOn : GlmThinkingOverride::ForcedOff;
}

tl::expected<ResolvedProvider, ProviderError> resolve_provider(
    const Cli& options, const std::optional<std::string>& provider_override,
    const std::optional<std::string>& model_override, const Environment& env,
    std::ostream& warnings) {
  const bool api_billing = is_api_billing(options);

  ResolvedProvider resolved;
  resolved.provider =
      resolve_provider_name(provider_override ? provider_override : options.provider, env);
  const std::string& provider = resolved.provider;
  // The options' model, URL and key were filled for the options' own provider; after a switch
  // to another one they would point the new client at the wrong service.
  const bool same_provider = resolve_provider_name(options.provider, env) == provider;

  std::optional<std::string> explicit_model = model_override;
  // Example: options completed for "kimi" with override "glm" give same_provider false, so the
  // options' kimi model is dropped and GLM's variable or default is used.
  if (!explicit_model && same_provider) explicit_model = options.model;
  ModelSource model = resolve_model(provider, explicit_model, api_billing, env);
  if (model.kind == ModelSource::Kind::UnsupportedProvider) {
    return tl::unexpected(unknown_provider(provider));
  }
  resolved.model = std::move(model.model);

  const auto variables = provider_variables(provider);
  resolved.base_url = choose_base_url(options, provider, same_provider, env).url;

  // The options' key is trimmed; a key of only blanks falls through to the provider's key
  // variable.
  if (same_provider && options.api_key) {
    const std::string_view trimmed = platform::trim_white_space(*options.api_key);
    if (!trimmed.empty()) resolved.api_key = std::string(trimmed);
  }
  if (!resolved.api_key && variables) resolved.api_key = env_nonempty(env, variables->api_key);
  // A missing key is an error only for the built-in endpoint; a local or self-hosted URL goes
  // without.
  if (!resolved.api_key && requires_api_key(options, provider, resolved.base_url)) {
    return tl::unexpected(ProviderError{error_text(fmt::format(
        "no API key for {}. Run `quorvel init`, or set {}.", provider, variables->api_key))});
  }

  if (!variables) return tl::unexpected(unknown_provider(provider));
  resolved.client_name = std::string(client_name_for(provider));
  if (resolved.client_name == "glm") resolved.glm_thinking = glm_thinking_override(env);
  warn_if_key_unprotected(resolved, warnings);
  return resolved;
}

std::chrono::milliseconds request_timeout(std::optional<std::uint64_t> seconds) {
  // Ten years is longer than any request can take and far from the clock's limits, so it also
  // stands for 0, "no limit": the client wants a positive limit on every request.
  constexpr std::uint64_t kLongestSeconds = 10ull * 365 * 24 * 60 * 60;
  const std::uint64_t wanted = seconds.value_or(300);
  // 0 and anything above ten years both become 315,360,000 s, i.e. 315,360,000,000 ms, well inside
  // int64; unset gives 300 s, i.e. 300,000 ms.
  const std::uint64_t clamped = wanted == 0 ? kLongestSeconds : std::min(wanted, kLongestSeconds);
  return std::chrono::milliseconds(static_cast<std::int64_t>(clamped) * 1000);
}

}  // namespace quorvel::cli
