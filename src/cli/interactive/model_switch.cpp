#include "cli/interactive/model_switch.h"

#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "cli/run/agent_assembly.h"
#include "cli/base/mascot_glyph.h"
#include "cli/run/native_web_clients.h"
#include "cli/run/provider_client.h"
#include "cli/config/provider_resolution.h"
#include "lm_bridge/provider.h"

namespace quorvel::cli {
namespace {

// "zai" and "glm" name one service, which its client reports as "glm".
bool same_service(std::string_view a, std::string_view b) {
  const auto glm = [](std::string_view name) { return name == "glm" || name == "zai"; };
  return a == b || (glm(a) && glm(b));
}

// The base URL and key start-up would have used for `target`: those the options held for the
// start-up provider, else the configuration's for its own provider. None for another provider,
// which reads its own variables.
std::optional<ProviderAccess> startup_access_for(const CommandContext& state,
                                                 std::string_view target, const Environment& env) {
  if (same_service(target, state.startup_access.provider)) return state.startup_access;
  // The configuration's base URL and key are its own provider's (kimi when it names none).
  const Config& config = state.config;
  std::string configured = resolve_provider_name(config.provider, env);
  if (!same_service(target, configured)) return std::nullopt;
  return ProviderAccess{std::move(configured), config.base_url, config.api_key};
}

}  // namespace

SlashReply switch_provider(CommandContext& state, const std::optional<std::string>& provider,
                           const std::optional<std::string>& model, const Environment& env,
                           std::ostream* warnings) {
  const std::string recorded = resolve_provider_name(state.options.provider, env);
  // The options' base URL and key were dropped when the session left the provider they were
  // given for; coming back to it, they count again as they did at start-up.
  std::optional<ProviderAccess> returning;
  if (provider && !same_service(*provider, recorded)) {
    returning = startup_access_for(state, *provider, env);
  }
  Cli build_options = state.options;
  if (returning) {
    build_options.provider = *provider;
    build_options.model.reset();
    build_options.base_url = returning->base_url;
    build_options.api_key = returning->api_key;
  }

  auto built = build_provider(build_options, provider, model, state.model_settings.request_timeout,
                              env, warnings ? *warnings : std::cerr);
  if (!built)
    return reply_error(
        fmt::format("failed to build provider: {}", without_glyph(built.error().message)));
  const std::shared_ptr<lm_bridge::LlmProvider>& client = *built;
  const std::uint64_t window = client->context_window();
  const std::string name(client->name());
  const std::string model_id(client->model());
  const std::vector<conversation::Tool> provider_tools = client->builtin_tools();

  auto adapter = std::make_shared<agent_core::LlmAdapter>(client, state.model_settings.generation);
  state.model = adapter;

  // The old base URL and key were the old provider's; the next build reads the new one's
  // variables. "zai" is recorded as "glm", the same service, whose key stays.
  if (returning) {
    state.options.base_url = std::move(returning->base_url);
    state.options.api_key = std::move(returning->api_key);
  } else if (!same_service(name, recorded)) {
    state.options.base_url.reset();
    state.options.api_key.reset();
  }
  state.options.provider = name;
  state.options.model = model_id;
  state.provider_name = name;

  {
    std::lock_guard lock(state.agent->mutex);
    agent_core::Agent& agent = state.agent->agent;
    agent.set_subagent_model(adapter);
    agent.conversation.set_context_window(window);
    // A smaller window must not wait for the next request to find the history too big for it.
    agent.conversation.enforce_limit();
    enable_builtin_web_search(agent, provider_tools);
    rewire_native_web_clients(agent, state.options, env);
  }
  return reply_ok(fmt::format("Switched to provider={} model={} (context window {} tokens).", name,
                              model_id, window));
}

}  // namespace quorvel::cli
