/*
 * Builds the doctor report entries. Each one is a DoctorCheck with a label, a status of Ok,
 * Warning or Error, and a message. The checks read the merged command options. The endpoint, key
 * and model checks also read the environment and resolve the provider through
 * resolve_provider_name, so all three judge the same provider that a run would use.
 */
#include "cli/config/config_checks.h"

#include <fmt/format.h>

#include "agent_core/permissions/permission_mode.h"
#include "cli/base/endpoint_table.h"
#include "cli/base/endpoint_url.h"
#include "cli/config/provider_resolution.h"
#include "platform/unicode_text.h"

namespace quorvel::cli::doctor {

namespace {

// Known means the provider has a table of environment variables, the same lookup check_api_key
// depends on.
bool is_known_provider(std::string_view provider) {
  return provider_variables(provider).has_value();
}

}  // namespace

DoctorCheck check_provider(const Cli& options) {
  // A missing provider only warns, since a run falls back to a default; a set but unknown name is
  // an error.
  if (!options.provider) {
    return {"provider", CheckStatus::Warning, "no provider configured; will default to 'kimi'"};
  }
  if (is_known_provider(*options.provider)) {
    return {"provider", CheckStatus::Ok, fmt::format("provider set to {}", *options.provider)};
  }
  return {"provider", CheckStatus::Error,
          fmt::format("unknown provider '{}' (expected one of: kimi, glm, zai, openai)",
                      *options.provider)};
}

DoctorCheck check_endpoint(const Cli& options, const Environment& env) {
  const std::string provider = resolve_provider_name(options.provider, env);
  // What a run is sent to. A URL can carry a password or a token, and the report is often
  // pasted where others read it.
  const BaseUrlChoice base = choose_base_url(options, provider, true, env);
  // Pinned, environment and absent endpoints are reported directly. Only a built-in endpoint goes
  // on to be described by billing and region below.
  switch (base.source) {
    case BaseUrlChoice::Source::Options:
      return {"endpoint", CheckStatus::Ok, fmt::format("{} (pinned)", url_for_display(base.url))};
    case BaseUrlChoice::Source::Environment:
      return {"endpoint", CheckStatus::Ok,
              fmt::format("{} (from {})", url_for_display(base.url), base.variable)};
    case BaseUrlChoice::Source::None:
      return {"endpoint", CheckStatus::Error, fmt::format("no endpoint for provider {}", provider)};
    case BaseUrlChoice::Source::BuiltIn:
      break;
  }
  const bool api_billing = is_api_billing(options);
  const bool china_region = is_china_region(options);
  std::string label = api_billing ? "API credits (pay-per-token)" : "Coding Plan subscription";
  // The region is named only when the provider's endpoint for this billing differs between
  // regions. A provider with one endpoint for both gets just the billing label.
  if (endpoint_for(provider, api_billing, false) != endpoint_for(provider, api_billing, true)) {
    label += china_region ? ", Mainland China" : ", Global";
  }
  return {"endpoint", CheckStatus::Ok, fmt::format("{}  ({})", base.url, label)};
}

DoctorCheck check_api_key(const Cli& options, const Environment& env) {
  // A key of only blanks counts as absent and falls through to the provider's environment
  // variable.
  if (options.api_key && !platform::trim_white_space(*options.api_key).empty()) {
    return {"api key", CheckStatus::Ok, "API key is configured"};
  }
  const std::string provider = resolve_provider_name(options.provider, env);
  const auto variables = provider_variables(provider);
  if (!variables) {
    return {"api key", CheckStatus::Warning,
            fmt::format("unknown provider '{}'; cannot tell which API key it needs", provider)};
  }
  // Order matters: an explicit key, then the provider's variable, then whether the chosen endpoint
  // needs a key at all. Only when all three fail is it an error.
  if (env_nonempty(env, variables->api_key)) {
    return {"api key", CheckStatus::Ok, fmt::format("using {}", variables->api_key)};
  }
  const std::string base_url = choose_base_url(options, provider, true, env).url;
  // Some endpoints take no key, so a missing one is fine there; the decision also depends on the
  // chosen URL.
  if (!requires_api_key(options, provider, base_url)) {
    return {"api key", CheckStatus::Ok,
            fmt::format("no API key; none is needed for {}", url_for_display(base_url))};
  }
  return {"api key", CheckStatus::Error,
          fmt::format("no API key for {}; run `quorvel init`, or set {}", provider,
                      variables->api_key)};
}

DoctorCheck check_model(const Cli& options, const Environment& env) {
  const std::string provider = resolve_provider_name(options.provider, env);
  const ModelSource source = resolve_model(provider, options.model, is_api_billing(options), env);
  switch (source.kind) {
    case ModelSource::Kind::Explicit:
      return {"model", CheckStatus::Ok, fmt::format("model set to {}", source.model)};
    case ModelSource::Kind::Environment:
      return {"model", CheckStatus::Ok,
              fmt::format("model set to {} (from {})", source.model, source.variable)};
    case ModelSource::Kind::Default:
      return {"model", CheckStatus::Warning,
              fmt::format("no model configured; defaulting to {}", source.model)};
    // An unsupported provider leaves the switch and reaches the error below, as does any kind the
    // switch does not list.
    case ModelSource::Kind::UnsupportedProvider:
      break;
  }
  return {"model", CheckStatus::Error,
          fmt::format("cannot resolve a model: unknown provider '{}'", provider)};
}

DoctorCheck check_permissions(const Cli& options) {
  // --yes is checked first, so it yields a warning even when permission_mode holds an unknown
  // name.
  if (options.yes) {
    return {"permissions", CheckStatus::Warning,
            "--yes is set; all permission checks are bypassed"};
  }
  if (!options.permission_mode) {
    return {"permissions", CheckStatus::Ok, "using default permission mode"};
  }
  // Validity is decided by the same parser the agent core uses, so the doctor accepts exactly the
  // modes a run accepts.
  if (agent_core::parse_permission_mode_opt(*options.permission_mode)) {
    return {"permissions", CheckStatus::Ok,
            fmt::format("permission mode set to {}", *options.permission_mode)};
  }
  return {"permissions", CheckStatus::Error,
          fmt::format("unknown permission mode '{}' (expected 'default', 'accept_edits', or "
                      "'bypass_permissions')",
                      *options.permission_mode)};
}

}  // namespace quorvel::cli::doctor
