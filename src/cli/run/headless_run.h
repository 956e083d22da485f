#pragma once

#include <chrono>
#include <string_view>

#include "agent_core/agent_loop/llm_adapter.h"
#include "cli/run/command_context.h"
#include "cli/run/output_handlers.h"

namespace quorvel::cli {

// The input of every run made for queued scheduled-job or background notices.
inline constexpr std::string_view kFollowUpPrompt =
    "(Scheduled or background activity has occurred; the notifications above describe it. "
    "Continue the work it implies, then stop when nothing remains.)";

// Where a headless run writes; tests hand in other streams.
struct HeadlessStreams {
  ConsoleOutput console;
  // How long the follow-up loop sleeps when nothing is queued yet.
  std::chrono::milliseconds idle_wait{500};
};

// One run on the `--prompt` text, then a further run each time scheduled or background work
// this process started queues a notice, then the session-index update. Gives the exit status:
// 1 when the first run fails (its error line already written), else 0.
[[nodiscard]] int run_headless(CommandContext& context, const agent_core::CancelHandle& cancel,
                               const HeadlessStreams& streams = {});

}  // namespace quorvel::cli
