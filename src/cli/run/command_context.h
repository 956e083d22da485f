#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/agent/agent.h"
#include "agent_core/agent_loop/llm_adapter.h"
#include "cli/command_line/cli_options.h"
#include "cli/config/config.h"
#include "cli/session/session_store.h"
#include "mcp_client/mcp_manager.h"

namespace quorvel::agent_core {
class ProfileRegistry;
}

namespace quorvel::cli {

// The main agent once start-up has assembled it. Runs, the session-index update after a run and
// (later) the MCP tool registration all take `mutex` first; nothing holds it between runs.
struct SharedAgent {
  explicit SharedAgent(agent_core::Agent assembled) : agent(std::move(assembled)) {}

  std::mutex mutex;
  agent_core::Agent agent;
  // The error the last run of the loop ended with, as printed: the records written at the end
  // of the session fail the same way and need not say so again.
  std::string last_run_error;
};

// The generation settings start-up gave the model adapter, kept so that a later provider or
// model switch builds its adapter with the same ones.
struct ModelSettings {
  std::chrono::milliseconds request_timeout{300000};
  agent_core::GenerationSettings generation;
};

// Where a provider's requests go and the key they carry, as the options held them for it.
struct ProviderAccess {
  std::string provider;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
};

// The console's ways of asking that start-up kept aside because the mode it began in asks
// nobody (--yes, bypass_permissions); a switch to a mode that asks puts them in place.
struct ConsoleAsking {
  std::shared_ptr<agent_core::permissions::ApprovalHandler> approvals;
  std::shared_ptr<conversation::UserInteraction> interaction;
};

// What the run modes and the interactive commands share after start-up. The interactive
// commands change it in place between runs.
struct CommandContext {
  std::shared_ptr<SharedAgent> agent;
  // The model of every run of the main agent; a provider or model switch replaces it.
  agent_core::SharedAgentModel model;
  Config config;
  // The merged options. A switch records its provider and model here, "/add-dir" its folders.
  Cli options;
  ModelSettings model_settings;
  std::shared_ptr<SessionStore> sessions;
  // The provider name the session index records: the options' provider, else "kimi".
  std::string provider_name;
  // The start-up provider with the base URL and key the options held for it (from the command
  // line or the user's configuration), which a switch back to it finds again.
  ProviderAccess startup_access;
  // The run's MCP servers; null where none were started.
  std::shared_ptr<mcp_client::McpManager> mcp;
  // The profiles the agent and agent_swarm tools were built from; "/reload" replaces them.
  std::shared_ptr<const agent_core::ProfileRegistry> profiles;
  // The title "/title" gave the session, which the index keeps from then on.
  std::optional<std::string> session_title;
  // Empty once in place, or when start-up put them in place itself.
  ConsoleAsking asking_aside;
};

// Records the current session in the index after a successful run: id and title from
// `--session` (else "default" and the empty title; a title given by "/title" instead), the
// records file, the provider and the model. A failure to write the index is dropped; the run
// has succeeded regardless.
void record_session(const CommandContext& context);

// Lists the current session, with the values `record_session` would give it, when the index
// has no entry for it yet and its records file holds a line: after a run that failed or was
// cancelled, and at start-up for a session whose earlier process ended before any run
// succeeded. A failure to write the index is dropped.
void list_recorded_session(const CommandContext& context);

// Writes the messages a failed run left unwritten to the records file, before the process
// ends and they would be lost; a failure to write is reported on `err`, unless it is the one
// that failed the run (`run_error`, which the caller reports itself).
void write_unwritten_records(agent_core::Agent& agent, std::FILE* err = stderr,
                             std::string_view run_error = {});

}  // namespace quorvel::cli
