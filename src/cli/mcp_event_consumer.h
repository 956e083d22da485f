#pragma once

#include <cstdio>
#include <memory>
#include <thread>

#include "cli/command_context.h"
#include "mcp_client/event_channel.h"
#include "mcp_client/progress_signal.h"

namespace quorvel::cli {

// Handles one MCP event: logs status changes (target "quorvel"), registers the tools a server
// added as deferred tools and unregisters the ones it removed, under the agent's lock once per
// event, registers the authenticate tool of a server that needs a token, and prints the sign-in
// address of one that signs in by browser on `out`. A tool whose name another tool already holds
// is refused with a warning. `progress` is notified after tools were registered.
void handle_mcp_event(mcp_client::McpEvent event, SharedAgent& agent,
                      const std::shared_ptr<mcp_client::ProgressSignal>& progress, std::FILE* out);

// Drains the MCP event channel on a thread of its own until the channel ends or stop() is
// called. The only place where MCP tools enter the agent's registry.
class McpEventConsumer {
 public:
  McpEventConsumer(mcp_client::EventReceiver events, std::shared_ptr<SharedAgent> agent,
                   std::shared_ptr<mcp_client::ProgressSignal> progress, std::FILE* out = stdout);
  McpEventConsumer(const McpEventConsumer&) = delete;
  McpEventConsumer& operator=(const McpEventConsumer&) = delete;
  ~McpEventConsumer();

  // Ends the consumer; events still queued are dropped. Must not be called while this thread
  // holds the agent's lock.
  void stop();

 private:
  std::shared_ptr<mcp_client::EventReceiver> events_;
  std::thread thread_;
};

}  // namespace quorvel::cli
