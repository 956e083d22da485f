/*
 * Turns events from the MCP manager into changes to the shared agent and into messages for the
 * user. A consumer thread receives events one at a time from the channel and hands each to
 * handle_mcp_event. That function logs status changes, registers or unregisters tools under the
 * agent's mutex and prints browser sign-in addresses. After it registers tools it notifies the
 * progress signal that the start-up wait sleeps on. stop() closes the channel and joins the
 * thread, so it must not run while the caller holds the agent's mutex.
 */
#include "cli/mcp_event_consumer.h"

#include <fmt/format.h>

#include <mutex>

#include "cli/mascot_glyph.h"
#include "platform/log.h"

namespace quorvel::cli {
namespace {

constexpr std::string_view kTarget = "quorvel";

void log_status(const mcp_client::StatusChanged& event) {
  using Kind = mcp_client::ServerStatus::Kind;
  // Failed and NeedsAuth log as warnings and the other kinds as info; a Failed event without a
  // message shows an empty reason.
  switch (event.status.kind) {
    case Kind::Pending:
      platform::log_info(kTarget, "{} [mcp:{}] connecting", mascot_glyph(GlyphRole::Notice),
                         event.server);
      return;
    case Kind::Connected:
      platform::log_info(kTarget, "{} [mcp:{}] connected", mascot_glyph(GlyphRole::Success),
                         event.server);
      return;
    case Kind::Failed:
      platform::log_warn(kTarget, "{} [mcp:{}] failed: {}", mascot_glyph(GlyphRole::Error),
                         event.server, event.message.value_or(""));
      return;
    case Kind::Disabled:
      platform::log_info(kTarget, "{} [mcp:{}] disabled", mascot_glyph(GlyphRole::Notice),
                         event.server);
      return;
    case Kind::NeedsAuth:
      platform::log_warn(kTarget, "{} [mcp:{}] needs authentication",
                         mascot_glyph(GlyphRole::Error), event.server);
      return;
  }
}

// Registers one tool unless another tool holds its name already: two servers (or a server and a
// built-in tool) must not take each other's tools. The authenticate tool replaces its own kind.
// False when the tool was refused.
bool register_tool(agent_core::Agent& agent, const std::string& server,
                   const agent_core::ToolHandle& tool, bool replace) {
  const std::string& name = tool->name();
  // The name check runs under the registry's own lock, apart from the registration below; both run
  // while handle_mcp_event holds the agent's mutex.
  const bool taken = agent.tool_registry->with(
      [&](agent_core::ToolRegistry& registry) { return registry.get(name) != nullptr; });
  // `replace` skips the refusal, so a server's authenticate tool is registered even when the name
  // is already taken.
  if (taken && !replace) {
    platform::log_warn(kTarget,
                       "{} [mcp:{}] tool {} not registered: another tool already has that name",
                       mascot_glyph(GlyphRole::Error), server, name);
    return false;
  }
  agent.register_deferred_tool(tool);
  return true;
}

}  // namespace

void handle_mcp_event(mcp_client::McpEvent event, SharedAgent& agent,
                      const std::shared_ptr<mcp_client::ProgressSignal>& progress, std::FILE* out) {
  if (auto* status = std::get_if<mcp_client::StatusChanged>(&event)) {
    log_status(*status);
    return;
  }
  if (auto* added = std::get_if<mcp_client::ToolsAdded>(&event)) {
    {
      // One lock covers the whole list, so the agent never sees only part of one event's tools.
      std::lock_guard lock(agent.mutex);
      for (const auto& tool : added->tools) {
        if (!register_tool(agent.agent, added->server, tool, false)) continue;
        platform::log_info(kTarget, "{} [mcp:{}] registered tool {}",
                           mascot_glyph(GlyphRole::Success), added->server, tool->name());
      }
    }
    // The signal is notified after the agent's lock is released, so a woken waiter can look at the
    // registry at once.
    if (progress) progress->notify();
    return;
  }
  if (auto* removed = std::get_if<mcp_client::ToolsRemoved>(&event)) {
    std::lock_guard lock(agent.mutex);
    for (const auto& name : removed->names) {
      (void)agent.agent.unregister_tool(name);
      platform::log_info(kTarget, "{} [mcp:{}] removed tool {}", mascot_glyph(GlyphRole::Notice),
                         removed->server, name);
    }
    return;
  }
  if (auto* auth = std::get_if<mcp_client::AuthToolRegistered>(&event)) {
    {
      std::lock_guard lock(agent.mutex);
      (void)register_tool(agent.agent, auth->server, auth->tool, true);
      platform::log_info(kTarget, "{} [mcp:{}] registered auth tool {}",
                         mascot_glyph(GlyphRole::Notice), auth->server, auth->tool->name());
    }
    if (progress) progress->notify();
    return;
  }
  // Each other kind returned above, so what remains is read as an AuthorizationUrl.
  const auto& url = std::get<mcp_client::AuthorizationUrl>(event);
  const std::string text =
      fmt::format("{} MCP server '{}' needs authorization. Open this URL in your browser:\n{}\n",
                  mascot_glyph(GlyphRole::Notice), url.server, url.url);
  std::fwrite(text.data(), 1, text.size(), out);
  // The stream is flushed at once so the address is visible while the server waits for the
  // sign-in.
  std::fflush(out);
}

McpEventConsumer::McpEventConsumer(mcp_client::EventReceiver events,
                                   std::shared_ptr<SharedAgent> agent,
                                   std::shared_ptr<mcp_client::ProgressSignal> progress,
                                   std::FILE* out)
    : events_(std::make_shared<mcp_client::EventReceiver>(std::move(events))) {
  thread_ = std::thread([events = events_, agent = std::move(agent), progress, out] {
    // receive() gives nothing once the channel is closed or ended, which ends the loop and the
    // thread.
    while (auto event = events->receive()) {
      handle_mcp_event(std::move(*event), *agent, progress, out);
    }
  });
}

McpEventConsumer::~McpEventConsumer() {
  stop();
}

void McpEventConsumer::stop() {
  // Closing comes first so a blocked receive() returns; a join before that would wait forever. A
  // join while holding the agent's mutex would also hang, since handle_mcp_event takes it.
  events_->close();
  // joinable() makes a second stop, such as the destructor's after an explicit one, skip the join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvel::cli
