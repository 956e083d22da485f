/*
 * Resolves the provider settings, creates a provider core from them, and wraps that core in a
 * client chosen by the resolved client name: "kimi" and "glm" each get their own class, and any
 * other name gets the OpenAI-compatible one. Resolution errors pass through unchanged, while a
 * failed core creation is wrapped as a request error and returned as its display text.
 */
#include "cli/run/provider_client.h"

#include <iostream>

#include "lm_bridge/glm_provider.h"
#include "lm_bridge/kimi_provider.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/openai_compat_provider.h"

namespace quorvel::cli {

tl::expected<std::shared_ptr<lm_bridge::LlmProvider>, ProviderError> build_provider(
    const Cli& options, const std::optional<std::string>& provider_override,
    const std::optional<std::string>& model_override, std::chrono::milliseconds timeout,
    const Environment& env, std::ostream& warnings) {
  auto resolved = resolve_provider(options, provider_override, model_override, env, warnings);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));

  auto core = lm_bridge::ProviderCore::create(resolved->client_name, resolved->model,
                                              resolved->base_url, resolved->api_key, timeout);
  if (!core) {
    // Wrapping the error in LlmError gives a core failure the same display form as a request
    // error.
    const lm_bridge::LlmError error(lm_bridge::LlmError::Request{std::move(core.error())});
    return tl::unexpected(ProviderError{error.display()});
  }
  if (resolved->client_name == "kimi") {
    return std::make_shared<lm_bridge::KimiProvider>(std::move(*core));
  }
  if (resolved->client_name == "glm") {
    // An empty optional means GlmProvider gets no override; ForcedOn sets true and any other
    // non-None value sets false.
    std::optional<bool> thinking;
    if (resolved->glm_thinking != GlmThinkingOverride::None) {
      thinking = resolved->glm_thinking == GlmThinkingOverride::ForcedOn;
    }
    return std::make_shared<lm_bridge::GlmProvider>(std::move(*core), thinking);
  }
  return std::make_shared<lm_bridge::OpenAiCompatProvider>(std::move(*core));
}

tl::expected<std::shared_ptr<lm_bridge::LlmProvider>, ProviderError> build_provider_from_options(
    const Cli& options, std::chrono::milliseconds timeout) {
  return build_provider(options, options.provider, options.model, timeout, process_environment(),
                        std::cerr);
}

}  // namespace quorvel::cli
