#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "cli/run/command_context.h"
#include "mcp_client/event_channel.h"
#include "mcp_client/progress_signal.h"

namespace quorvel::cli {

// Handles the MCP events of one manager, one at a time: logs status changes (target "quorvel"),
// registers the tools a server added as deferred tools and unregisters the ones it removed, under
// the agent's lock once per event, registers the authenticate tool of a server that needs a
// token, and prints the sign-in address of one that signs in by browser on `out`.
//
// Two servers can produce one qualified name ("a" with "b__c", "a__b" with "c"): a tool whose
// name another tool already holds is refused with a warning, and a server removes only the tools
// it registered itself, never the holder of a name it was refused. `progress` is notified after
// tools were registered.
class McpEventHandler {
 public:
  McpEventHandler(std::shared_ptr<SharedAgent> agent,
                  std::shared_ptr<mcp_client::ProgressSignal> progress, std::FILE* out = stdout);

  void handle(mcp_client::McpEvent event);

 private:
  // Registers one tool unless a tool of another owner holds its name; false when refused.
  bool register_tool(const std::string& server, const agent_core::ToolHandle& tool);
  // A server that fails before it ever connected says why on standard error.
  void tell_start_failure(const mcp_client::StatusChanged& event);

  std::shared_ptr<SharedAgent> agent_;
  std::shared_ptr<mcp_client::ProgressSignal> progress_;
  std::FILE* out_;
  // The server that registered each MCP tool, by tool name.
  std::map<std::string, std::string, std::less<>> owners_;
  // Servers that have connected at least once; the last start failure told for each other one.
  std::set<std::string, std::less<>> started_;
  std::map<std::string, std::string, std::less<>> start_failures_told_;
};

// Drains the MCP event channel on a thread of its own until the channel ends or stop() is
// called. The only place where MCP tools enter the agent's registry.
class McpEventConsumer {
 public:
  McpEventConsumer(mcp_client::EventReceiver events, std::shared_ptr<SharedAgent> agent,
                   std::shared_ptr<mcp_client::ProgressSignal> progress, std::FILE* out = stdout);
  McpEventConsumer(const McpEventConsumer&) = delete;
  McpEventConsumer& operator=(const McpEventConsumer&) = delete;
  ~McpEventConsumer();

  // Ends the consumer once it has handled the events already queued (a stopped server's
  // ToolsRemoved among them); later events are dropped. Must not be called while this thread
  // holds the agent's lock.
  void stop();

 private:
  std::shared_ptr<mcp_client::EventReceiver> events_;
  std::thread thread_;
};

}  // namespace quorvel::cli
