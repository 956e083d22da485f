#include "cli/model_switch.h"

#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "cli/agent_assembly.h"
#include "cli/native_web_clients.h"
#include "cli/provider_client.h"
#include "cli/provider_resolution.h"
#include "lm_bridge/provider.h"

namespace quorvel::cli {

SlashReply switch_provider(CommandContext& state, const std::optional<std::string>& provider,
                           const std::optional<std::string>& model, const Environment& env,
                           std::ostream* warnings) {
  auto built = build_provider(state.options, provider, model, state.model_settings.request_timeout,
                              env, warnings ? *warnings : std::cerr);
  if (!built)
    return reply_error(fmt::format("failed to build provider: {}", built.error().message));
  const std::shared_ptr<lm_bridge::LlmProvider>& client = *built;
  const std::uint64_t window = client->context_window();
  const std::string name(client->name());
  const std::string model_id(client->model());
  const std::vector<conversation::Tool> provider_tools = client->builtin_tools();

  auto adapter = std::make_shared<agent_core::LlmAdapter>(client, state.model_settings.generation);
  state.model = adapter;

  // The old base URL and key were the old provider's; the next build reads the new one's
  // variables. "zai" is recorded as "glm", the same service, whose key stays.
  const std::string recorded = resolve_provider_name(state.options.provider, env);
  if (name != recorded && !(name == "glm" && recorded == "zai")) {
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
