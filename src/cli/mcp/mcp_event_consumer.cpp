/*
 * Turns one MCP manager's event stream into console output and into changes to the agent's tool
 * registry. McpEventConsumer puts the receiver in a shared pointer and starts a thread that passes
 * each received event to its own McpEventHandler. The handler's maps are touched only on that
 * thread and so take no lock, while registry changes take the agent's mutex. Status events are
 * logged, and a server that never connected is reported through notify_user. Tool events register
 * or unregister tools by owner, and authorization addresses are written to the given file. stop()
 * seals the channel and joins the thread.
 */
#include "cli/mcp/mcp_event_consumer.h"

#include <fmt/format.h>

#include <mutex>

#include "cli/base/mascot_glyph.h"
#include "platform/console_escape.h"
#include "platform/log.h"
#include "platform/notice.h"

namespace quorvel::cli {
namespace {

constexpr std::string_view kTarget = "quorvel";

// Server and tool names come from the servers: the tool the model may call must read as it will
// run, so what reorders or hides characters is written out too.
std::string named(std::string_view outside_name) {
  return platform::escape_for_console(outside_name, platform::KeptControls::AsItRuns);
}

void log_status(const mcp_client::StatusChanged& event) {
  using Kind = mcp_client::ServerStatus::Kind;
  switch (event.status.kind) {
    case Kind::Pending:
      platform::log_info(kTarget, "{} [mcp:{}] connecting", mascot_glyph(GlyphRole::Notice),
                         named(event.server));
      return;
    case Kind::Connected:
      platform::log_info(kTarget, "{} [mcp:{}] connected", mascot_glyph(GlyphRole::Success),
                         named(event.server));
      return;
    case Kind::Failed:
      // An absent message logs an empty reason here, whereas tell_start_failure falls back to the
      // status's own failure text.
      platform::log_warn(kTarget, "{} [mcp:{}] failed: {}", mascot_glyph(GlyphRole::Error),
                         named(event.server), event.message.value_or(""));
      return;
    case Kind::Disabled:
      platform::log_info(kTarget, "{} [mcp:{}] disabled", mascot_glyph(GlyphRole::Notice),
                         named(event.server));
      return;
    case Kind::NeedsAuth:
      platform::log_warn(kTarget, "{} [mcp:{}] needs authentication",
                         mascot_glyph(GlyphRole::Error), named(event.server));
      return;
  }
}

}  // namespace

McpEventHandler::McpEventHandler(std::shared_ptr<SharedAgent> agent,
                                 std::shared_ptr<mcp_client::ProgressSignal> progress,
                                 std::FILE* out)
    : agent_(std::move(agent)), progress_(std::move(progress)), out_(out) {}

bool McpEventHandler::register_tool(const std::string& server, const agent_core::ToolHandle& tool) {
  const std::string& name = tool->name();
  // Any holder counts, so a name held by a tool that never passed through this handler (absent
  // from owners_) is never replaced.
  const bool taken = agent_->agent.tool_registry->with(
      [&](agent_core::ToolRegistry& registry) { return registry.get(name) != nullptr; });
  // A server may replace its own tool (its authenticate tool, offered again), nobody else's.
  auto owner = owners_.find(name);
  // For example, if server "a" registered "x", then "a" offering "x" again registers it anew,
  // while "b" offering "x" is refused.
  if (taken && (owner == owners_.end() || owner->second != server)) {
    platform::log_warn(kTarget,
                       "{} [mcp:{}] tool {} not registered: another tool already has that name",
                       mascot_glyph(GlyphRole::Error), named(server), named(name));
    return false;
  }
  agent_->agent.register_deferred_tool(tool);
  // Recorded only after registering, so a refused server never becomes a name's owner.
  owners_[name] = server;
  return true;
}

void McpEventHandler::tell_start_failure(const mcp_client::StatusChanged& event) {
  using Kind = mcp_client::ServerStatus::Kind;
  if (event.status.kind == Kind::Connected) {
    // Once it has connected, a server is never reported as failing to start, even when it fails
    // later.
    started_.insert(event.server);
    return;
  }
  if (event.status.kind != Kind::Failed || started_.contains(event.server)) return;
  // The log may be filtered; a server that never came up is told whatever the filter, once for
  // each reason rather than at every retry.
  const std::string why = event.message.value_or(event.status.failure);
  // The first failure inserts and is told. A repeat of the stored reason is silent, and a
  // different reason replaces it and is told; reasons A, A, B, A tell A, B, A.
  auto [told, fresh] = start_failures_told_.try_emplace(event.server, why);
  if (!fresh) {
    if (told->second == why) return;
    told->second = why;
  }
  platform::notify_user(
      kTarget, fmt::format("MCP server '{}' could not start: {}", named(event.server), why));
}

void McpEventHandler::handle(mcp_client::McpEvent event) {
  if (auto* status = std::get_if<mcp_client::StatusChanged>(&event)) {
    log_status(*status);
    tell_start_failure(*status);
    return;
  }
  if (auto* added = std::get_if<mcp_client::ToolsAdded>(&event)) {
    {
      // One lock covers the whole batch, so the agent never sees only part of a server's list.
      // Progress is notified only after the lock is released.
      std::lock_guard lock(agent_->mutex);
      for (const auto& tool : added->tools) {
        if (!register_tool(added->server, tool)) continue;
        platform::log_info(kTarget, "{} [mcp:{}] registered tool {}",
                           mascot_glyph(GlyphRole::Success), named(added->server),
                           named(tool->name()));
      }
    }
    if (progress_) progress_->notify();
    return;
  }
  if (auto* removed = std::get_if<mcp_client::ToolsRemoved>(&event)) {
    std::lock_guard lock(agent_->mutex);
    for (const auto& name : removed->names) {
      // Only the owner's removal unregisters. A removal for a name this server was refused leaves
      // the other holder in place, though it is still logged.
      auto owner = owners_.find(name);
      if (owner != owners_.end() && owner->second == removed->server) {
        (void)agent_->agent.unregister_tool(name);
        owners_.erase(owner);
      }
      platform::log_info(kTarget, "{} [mcp:{}] removed tool {}", mascot_glyph(GlyphRole::Notice),
                         named(removed->server), named(name));
    }
    return;
  }
  if (auto* auth = std::get_if<mcp_client::AuthToolRegistered>(&event)) {
    {
      std::lock_guard lock(agent_->mutex);
      if (register_tool(auth->server, auth->tool)) {
        platform::log_info(kTarget, "{} [mcp:{}] registered auth tool {}",
                           mascot_glyph(GlyphRole::Notice), named(auth->server),
                           named(auth->tool->name()));
      }
    }
    if (progress_) progress_->notify();
    return;
  }
  const auto& url = std::get<mcp_client::AuthorizationUrl>(event);
  const std::string text =
      fmt::format("{} MCP server '{}' needs authorization. Open this URL in your browser:\n{}\n",
                  mascot_glyph(GlyphRole::Notice), platform::escape_for_console(url.server),
                  platform::escape_for_console(url.url));
  // Written straight to out_ rather than through the log, so the address shows whatever the
  // filter, and flushed at once.
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

McpEventConsumer::McpEventConsumer(mcp_client::EventReceiver events,
                                   std::shared_ptr<SharedAgent> agent,
                                   std::shared_ptr<mcp_client::ProgressSignal> progress,
                                   std::FILE* out)
    : events_(std::make_shared<mcp_client::EventReceiver>(std::move(events))) {
  // The receiver is shared so that stop() can seal it while the thread waits in receive(); an
  // empty result ends the loop.
  thread_ =
      std::thread([events = events_, handler = McpEventHandler(
                                         std::move(agent), std::move(progress), out)]() mutable {
        while (auto event = events->receive()) handler.handle(std::move(*event));
      });
}

McpEventConsumer::~McpEventConsumer() {
  stop();
}

void McpEventConsumer::stop() {
  events_->seal();
  // A second call, such as the destructor's after an explicit stop(), finds the thread no longer
  // joinable and skips the join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvel::cli
