#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent_core/agent_loop/llm_adapter.h"
#include "agent_core/agent_loop/turn_types.h"
#include "agent_core/tools/tool_handler.h"
#include "conversation/message.h"
#include "lm_bridge/token_usage.h"

namespace quorvel::agent_core {
class Agent;
}

namespace quorvel::cli {

// The callbacks through which a run reaches the user: the first three go to the model step's
// stream, the fourth hears that a failed model request is tried again, the fifth is the agent's
// tool-event sink and the sixth sees each whole reply before the agent acts on it. The callbacks
// of one set share one print lock, so the output of one callback is never split by another of
// the same set. Any of them may be null.
struct OutputHandlers {
  std::shared_ptr<const agent_core::TextDeltaSink> on_text;
  std::shared_ptr<const agent_core::TextDeltaSink> on_thinking;
  std::shared_ptr<const agent_core::ToolCallDeltaSink> on_tool_call;
  std::shared_ptr<const agent_core::RetrySink> on_retry;
  agent_core::ToolEventSink on_tool_event;
  agent_core::ResponseObserver on_reply;

  [[nodiscard]] agent_core::StreamSinks stream_sinks() const {
    return {on_text, on_thinking, on_tool_call, on_retry};
  }
};

// Written on its own line after what a failed attempt showed, when that attempt is tried again.
inline constexpr std::string_view kDiscardedAttemptLine =
    "[reply cut off; retrying: the text above is discarded]";

// Makes the set's tool-event sink and reply observer the agent's, for this run and the runs
// after it until another set is installed.
void install_tool_sinks(agent_core::Agent& agent, const OutputHandlers& handlers);

// Whether the last thing a set wrote to standard output ended a line: a reply streams without
// a final line feed, but what comes after it on a terminal must start on a line of its own.
struct LineEnd {
  std::atomic<bool> at_line_start{true};
};
// The set with its console callbacks noting in `end` whether they left a line open.
[[nodiscard]] OutputHandlers tracking_line_end(OutputHandlers handlers,
                                               const std::shared_ptr<LineEnd>& end);

// Writes `text` to `stream` and flushes, under the process-wide standard-output lock. A stream
// under a StandardOutputWatch is watched for failed writes.
void write_console(std::FILE* stream, std::string_view text);

// Watches the stream that stands for standard output (normally stdout) while a session writes
// to it. The first write that fails — a reader that has gone (EPIPE), a full device, standard
// output closed when the program started (EBADF) — is remembered and `on_failure` runs once, on
// the writing thread; nothing is written to the stream after that. One watch at a time.
class StandardOutputWatch {
 public:
  StandardOutputWatch(std::FILE* out, std::function<void()> on_failure);
  StandardOutputWatch(const StandardOutputWatch&) = delete;
  StandardOutputWatch& operator=(const StandardOutputWatch&) = delete;
  ~StandardOutputWatch();

  // The errno value of the first failed write; 0 while none has failed.
  [[nodiscard]] int failure() const;
};

// Where console handlers write: standard output and standard error unless a test hands in
// other streams.
struct ConsoleOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Text from outside (the model, a provider, a server, a command) reaches the console with its
// control characters escaped; the JSON stream is JSON-escaped instead.

// A retry is announced on standard error as "{glyph} {notice}"; when the failed attempt had
// shown anything, kDiscardedAttemptLine follows it on standard output first.

// Console output for the interactive loop: the reply is introduced once per set by
// "\nquorvel: ".
[[nodiscard]] OutputHandlers repl_output_handlers(ConsoleOutput output = {});
// Console output for a headless run: the reply is printed bare.
[[nodiscard]] OutputHandlers headless_output_handlers(ConsoleOutput output = {});

// One event of `--stream-json`, written as a JSON object whose first member is "type".
struct AssistantDelta {
  std::string delta;
};
struct ThinkingDelta {
  std::string delta;
};
struct ToolCallDelta {
  conversation::ToolCall tool_call;
};
struct ToolResult {
  std::string id;
  agent_core::ToolStatus status = agent_core::ToolStatus::Completed;
  std::vector<conversation::ContentPart> output;
  bool is_error = false;
};
struct UsageEvent {
  lm_bridge::TokenUsage usage;
};
struct ResponseIdEvent {
  std::string response_id;
};
// A failed model request about to be tried: "attempt" is the one about to start.
struct RetryEvent {
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::string message;
};
using JsonStreamEvent = std::variant<AssistantDelta, ThinkingDelta, ToolCallDelta, ToolResult,
                                     UsageEvent, ResponseIdEvent, RetryEvent>;

// The event's line without its line feed.
[[nodiscard]] std::string stream_event_json(const JsonStreamEvent& event);
// Writes the event and its line feed in one write under the process-wide standard-output lock,
// then flushes. Never fails towards the caller.
void write_stream_event(const JsonStreamEvent& event, std::FILE* out = stdout);
// {"type":"error","message":...} and a line feed, in one write to standard error.
void write_stream_error(std::string_view message, std::FILE* err = stderr);

// A failed run on standard error: the JSON error line under `--stream-json`, else
// "{error glyph} Error: {message}".
void write_run_error(std::string_view message, bool stream_json, std::FILE* err = stderr);

// One JSON line per reply fragment, reasoning fragment, tool call, finished tool call and retry;
// a call's line is written once its arguments are complete, before it runs, so it carries all
// of them. Announced and progress events of tools write nothing. A retry is announced on `err`
// as on the console too.
[[nodiscard]] OutputHandlers json_output_handlers(std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace quorvel::cli
