#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tl/expected.hpp>

#include "cli/command_line/cli_options.h"
#include "cli/base/environment.h"
#include "cli/config/provider_resolution.h"

namespace quorvel::lm_bridge {
class LlmProvider;
}

namespace quorvel::cli {

// Resolves and constructs the provider client: KimiProvider, GlmProvider (with the
// Accept-Language header and the ACP_GLM_THINKING override) or OpenAiCompatProvider.
[[nodiscard]] tl::expected<std::shared_ptr<lm_bridge::LlmProvider>, ProviderError> build_provider(
    const Cli& options, const std::optional<std::string>& provider_override,
    const std::optional<std::string>& model_override, std::chrono::milliseconds timeout,
    const Environment& env, std::ostream& warnings);

// What start-up calls: the options' own provider and model as overrides, the real environment,
// warnings on standard error.
[[nodiscard]] tl::expected<std::shared_ptr<lm_bridge::LlmProvider>, ProviderError>
build_provider_from_options(const Cli& options, std::chrono::milliseconds timeout);

}  // namespace quorvel::cli
