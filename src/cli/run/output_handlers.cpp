#include "cli/run/output_handlers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "agent_core/agent/agent.h"
#include "cli/base/mascot_glyph.h"
#include "conversation/credential_arguments.h"
#include "platform/console_escape.h"
#include "platform/secret_redaction.h"
#include "platform/standard_descriptors.h"

namespace quorvel::cli {

namespace {

using agent_core::ToolAnnounced;
using agent_core::ToolEvent;
using agent_core::ToolFinished;
using agent_core::ToolProgress;
using agent_core::ToolStatus;

// What the callbacks of one console set share; kept alive by the callbacks alone.
struct ConsoleState {
  std::mutex print_lock;
  bool assistant_label_shown = false;
  bool thinking_label_shown = false;
  // Calls whose Announced event already showed how they ended (a refused or repeated call): its
  // Finished event would only say the same again.
  std::set<std::string> ended_when_announced;
  // Whether what the set last wrote to standard output ended its line.
  bool at_line_start = true;
  ConsoleOutput output;
};

// The lock every writer of standard output takes for one whole line or fragment, so the JSON
// lines and the console text of the process never cut into each other.
std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

// The watched stream and what became of its writes; under stdout_lock().
struct WatchedOutput {
  std::FILE* stream = nullptr;
  std::function<void()> on_failure;
  int failure = 0;
};

WatchedOutput& watched_output() {
  static WatchedOutput watched;
  return watched;
}

// Writes and flushes; the errno value of a failure, else 0.
int put_unwatched(std::FILE* stream, std::string_view text) {
  errno = 0;
  const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  const bool flushed = std::fflush(stream) == 0;
  if (whole && flushed) return 0;
  return errno != 0 ? errno : EIO;
}

void put(std::FILE* stream, std::string_view text) {
  std::function<void()> on_failure;
  {
    std::lock_guard lock(stdout_lock());
    WatchedOutput& watched = watched_output();
    if (stream != watched.stream) {
      (void)put_unwatched(stream, text);
      return;
    }
    if (watched.failure != 0) return;
    // What is written to the /dev/null put in place of a closed descriptor reaches no one.
    if (::fileno(stream) == STDOUT_FILENO && platform::standard_output_was_closed()) {
      watched.failure = EBADF;
    } else {
      watched.failure = put_unwatched(stream, text);
    }
    if (watched.failure == 0) return;
    on_failure = std::move(watched.on_failure);
  }
  // Outside the lock: what a cancel sets off may write too.
  if (on_failure) on_failure();
}

// Standard output of a console set, noting whether the line was left open.
void put_out(ConsoleState& state, std::string_view text) {
  if (text.empty()) return;
  put(state.output.out, text);
  state.at_line_start = text.ends_with('\n');
}

std::string shown(std::string_view outside_text) {
  return platform::escape_for_console(outside_text);
}

// A message quoting a peer: no key or token it echoed, no control of its own.
std::string shown_message(std::string_view message) {
  return shown(platform::redact_secrets(message));
}

// Tool lines name what runs: they must read as it will run (command output keeps its layout).
std::string shown_call(std::string_view outside_text) {
  return platform::escape_for_console(outside_text, platform::KeptControls::AsItRuns);
}

std::string_view glyph() {
  return mascot_glyph(GlyphRole::Notice);
}

std::string_view finished_glyph(ToolStatus status) {
  switch (status) {
    case ToolStatus::Completed:
      return mascot_glyph(GlyphRole::Success);
    case ToolStatus::Failed:
    case ToolStatus::Cancelled:
      return mascot_glyph(GlyphRole::Error);
    case ToolStatus::Pending:
    case ToolStatus::Running:
      break;
  }
  return glyph();
}

// The retry notice, as the console's other notices are written.
void announce_retry(std::FILE* err, const agent_core::RetryNotice& notice) {
  put(err, fmt::format("{} {}\n", glyph(), shown_message(notice.message)));
}

bool ended(ToolStatus status) {
  return status == ToolStatus::Completed || status == ToolStatus::Failed ||
         status == ToolStatus::Cancelled;
}

void print_tool_event(ConsoleState& state, const ToolEvent& event) {
  const ConsoleOutput& io = state.output;
  if (const auto* announced = std::get_if<ToolAnnounced>(&event)) {
    const bool over = ended(announced->status);
    if (over) state.ended_when_announced.insert(announced->call_id);
    put_out(state, fmt::format("{} [tool] {}({}) [{}] {}\n",
                               over ? finished_glyph(announced->status) : glyph(),
                               shown_call(announced->tool_name), shown_call(announced->arguments),
                               shown_call(announced->call_id),
                               agent_core::tool_status_name(announced->status)));
  } else if (const auto* progress = std::get_if<ToolProgress>(&event)) {
    if (!progress->stdout_text && !progress->stderr_text) {
      put_out(state, fmt::format("{} [tool] [{}] {}\n", glyph(), shown_call(progress->call_id),
                                 agent_core::tool_status_name(progress->status)));
      return;
    }
    if (progress->stdout_text) put_out(state, shown(*progress->stdout_text));
    if (progress->stderr_text) put(io.err, shown(*progress->stderr_text));
  } else if (const auto* finished = std::get_if<ToolFinished>(&event)) {
    if (state.ended_when_announced.erase(finished->call_id) > 0) return;
    put_out(state, fmt::format("{} [tool] [{}] {}\n", finished_glyph(finished->status),
                               shown_call(finished->call_id),
                               agent_core::tool_status_name(finished->status)));
  }
}

OutputHandlers console_handlers(ConsoleOutput output, bool repl) {
  auto state = std::make_shared<ConsoleState>();
  state->output = output;
  OutputHandlers handlers;
  handlers.on_text =
      agent_core::make_sink<agent_core::TextDeltaSink>([state, repl](std::string_view delta) {
        if (delta.empty()) return;
        std::lock_guard lock(state->print_lock);
        if (repl && !state->assistant_label_shown) {
          state->assistant_label_shown = true;
          put_out(*state, fmt::format("\nquorvel: {}", shown(delta)));
          return;
        }
        put_out(*state, shown(delta));
      });
  handlers.on_thinking =
      agent_core::make_sink<agent_core::TextDeltaSink>([state](std::string_view delta) {
        if (delta.empty()) return;
        std::lock_guard lock(state->print_lock);
        if (!state->thinking_label_shown) {
          state->thinking_label_shown = true;
          put_out(*state, fmt::format("\n{} [thinking] {}", glyph(), shown(delta)));
          return;
        }
        put_out(*state, shown(delta));
      });
  handlers.on_tool_call = agent_core::make_sink<agent_core::ToolCallDeltaSink>(
      [state](const conversation::ToolCall& call) {
        std::lock_guard lock(state->print_lock);
        const std::string arguments =
            call.arguments ? conversation::redact_arguments_text(call.name, *call.arguments)
                           : std::string("...");
        put_out(*state, fmt::format("\n{} [tool-call] {}({})\n", glyph(), shown_call(call.name),
                                    shown_call(arguments)));
      });
  handlers.on_retry =
      agent_core::make_sink<agent_core::RetrySink>([state](const agent_core::RetryNotice& notice) {
        std::lock_guard lock(state->print_lock);
        // The reply so far stays on the screen; the reader must know it is not the answer.
        if (notice.discarded_output) {
          put_out(*state,
                  fmt::format("{}{}\n", state->at_line_start ? "" : "\n", kDiscardedAttemptLine));
        }
        announce_retry(state->output.err, notice);
      });
  handlers.on_tool_event = [state](ToolEvent event) {
    std::lock_guard lock(state->print_lock);
    print_tool_event(*state, event);
  };
  return handlers;
}

std::string_view lower_status(ToolStatus status) {
  switch (status) {
    case ToolStatus::Pending:
      return "pending";
    case ToolStatus::Running:
      return "running";
    case ToolStatus::Completed:
      return "completed";
    case ToolStatus::Failed:
      return "failed";
    case ToolStatus::Cancelled:
      return "cancelled";
  }
  return "failed";
}

// Strings as a standard JSON writer escapes them; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_usage(std::string& out, const lm_bridge::TokenUsage& usage) {
  out += fmt::format(R"({{"input_tokens":{},"output_tokens":{},"total_tokens":{})",
                     usage.input_tokens, usage.output_tokens, usage.total_tokens);
  const std::pair<const char*, const std::optional<std::uint64_t>*> optional[] = {
      {"cached_tokens", &usage.cached_tokens},
      {"reasoning_tokens", &usage.reasoning_tokens},
      {"input_cache_read", &usage.input_cache_read},
      {"input_cache_creation", &usage.input_cache_creation},
  };
  for (const auto& [name, value] : optional) {
    if (*value) out += fmt::format(R"(,"{}":{})", name, **value);
  }
  out += '}';
}

}  // namespace

void write_console(std::FILE* stream, std::string_view text) {
  put(stream, text);
}

StandardOutputWatch::StandardOutputWatch(std::FILE* out, std::function<void()> on_failure) {
  std::lock_guard lock(stdout_lock());
  watched_output() = WatchedOutput{out, std::move(on_failure), 0};
}

StandardOutputWatch::~StandardOutputWatch() {
  std::lock_guard lock(stdout_lock());
  watched_output() = WatchedOutput{};
}

int StandardOutputWatch::failure() const {
  std::lock_guard lock(stdout_lock());
  return watched_output().failure;
}

void install_tool_sinks(agent_core::Agent& agent, const OutputHandlers& handlers) {
  agent.set_event_sink(handlers.on_tool_event);
  agent.observers.on_response = handlers.on_reply;
}

OutputHandlers tracking_line_end(OutputHandlers handlers, const std::shared_ptr<LineEnd>& end) {
  auto track_text = [end](const std::shared_ptr<const agent_core::TextDeltaSink>& inner) {
    return agent_core::make_sink<agent_core::TextDeltaSink>([end, inner](std::string_view delta) {
      if (inner) (*inner)(delta);
      if (!delta.empty()) end->at_line_start = delta.ends_with('\n');
    });
  };
  handlers.on_text = track_text(handlers.on_text);
  handlers.on_thinking = track_text(handlers.on_thinking);
  // Tool lines always end with a line feed.
  handlers.on_tool_call = agent_core::make_sink<agent_core::ToolCallDeltaSink>(
      [end, inner = handlers.on_tool_call](const conversation::ToolCall& call) {
        if (inner) (*inner)(call);
        end->at_line_start = true;
      });
  // The line that says a shown attempt is discarded ends its line too.
  if (handlers.on_retry) {
    handlers.on_retry = agent_core::make_sink<agent_core::RetrySink>(
        [end, inner = handlers.on_retry](const agent_core::RetryNotice& notice) {
          (*inner)(notice);
          if (notice.discarded_output) end->at_line_start = true;
        });
  }
  handlers.on_tool_event =
      [end, inner = std::move(handlers.on_tool_event)](agent_core::ToolEvent event) {
        if (inner) inner(std::move(event));
        end->at_line_start = true;
      };
  return handlers;
}

OutputHandlers repl_output_handlers(ConsoleOutput output) {
  return console_handlers(output, true);
}

OutputHandlers headless_output_handlers(ConsoleOutput output) {
  return console_handlers(output, false);
}

std::string stream_event_json(const JsonStreamEvent& event) {
  std::string out;
  out.reserve(128);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AssistantDelta>) {
          out = R"({"type":"assistant_delta","delta":)" + json_string(e.delta) + "}";
        } else if constexpr (std::is_same_v<T, ThinkingDelta>) {
          out = R"({"type":"thinking_delta","delta":)" + json_string(e.delta) + "}";
        } else if constexpr (std::is_same_v<T, ToolCallDelta>) {
          out = R"({"type":"tool_call_delta","tool_call":)";
          conversation::write_tool_call(e.tool_call, out);
          out += '}';
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          out = R"({"type":"tool_result","id":)" + json_string(e.id) + R"(,"status":")" +
                std::string(lower_status(e.status)) + R"(","output":[)";
          for (std::size_t i = 0; i < e.output.size(); ++i) {
            if (i > 0) out += ',';
            conversation::write_content_part(e.output[i], out);
          }
          out += R"(],"is_error":)";
          out += e.is_error ? "true}" : "false}";
        } else if constexpr (std::is_same_v<T, UsageEvent>) {
          out = R"({"type":"usage","usage":)";
          append_usage(out, e.usage);
          out += '}';
        } else if constexpr (std::is_same_v<T, RetryEvent>) {
          out = fmt::format(R"({{"type":"retry","attempt":{},"max_attempts":{},"message":{}}})",
                            e.attempt, e.max_attempts, json_string(e.message));
        } else {
          out = R"({"type":"response_id","response_id":)" + json_string(e.response_id) + "}";
        }
      },
      event);
  return out;
}

void write_stream_event(const JsonStreamEvent& event, std::FILE* out) {
  std::string line = stream_event_json(event);
  line += '\n';
  put(out, line);
}

void write_stream_error(std::string_view message, std::FILE* err) {
  put(err,
      R"({"type":"error","message":)" + json_string(platform::redact_secrets(message)) + "}\n");
}

void write_run_error(std::string_view message, bool stream_json, std::FILE* err) {
  if (stream_json) {
    write_stream_error(message, err);
    return;
  }
  const std::string line =
      fmt::format("{} Error: {}\n", mascot_glyph(GlyphRole::Error), shown_message(message));
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

OutputHandlers json_output_handlers(std::FILE* out, std::FILE* err) {
  auto print_lock = std::make_shared<std::mutex>();
  OutputHandlers handlers;
  handlers.on_retry = agent_core::make_sink<agent_core::RetrySink>(
      [print_lock, out, err](const agent_core::RetryNotice& notice) {
        std::lock_guard lock(*print_lock);
        // Every retry: a reader cannot tell from the deltas alone where one attempt ended.
        write_stream_event(RetryEvent{notice.attempt, notice.max_attempts,
                                      platform::redact_secrets(notice.message)},
                           out);
        announce_retry(err, notice);
      });
  handlers.on_text =
      agent_core::make_sink<agent_core::TextDeltaSink>([print_lock, out](std::string_view delta) {
        std::lock_guard lock(*print_lock);
        write_stream_event(AssistantDelta{std::string(delta)}, out);
      });
  handlers.on_thinking =
      agent_core::make_sink<agent_core::TextDeltaSink>([print_lock, out](std::string_view delta) {
        std::lock_guard lock(*print_lock);
        write_stream_event(ThinkingDelta{std::string(delta)}, out);
      });
  // A streamed call is reported when its name arrives, often before any of its arguments; the
  // stream reports it once the reply is whole instead, so a reader learns what is about to run.
  handlers.on_reply = std::make_shared<const std::function<void(const agent_core::ModelReply&)>>(
      [print_lock, out](const agent_core::ModelReply& reply) {
        // The turn acts on neither of these replies: their calls never run.
        if (reply.finish_reason == conversation::FinishReason::ContextWindowExceeded ||
            reply.finish_reason == conversation::FinishReason::NetworkError) {
          return;
        }
        std::lock_guard lock(*print_lock);
        for (const conversation::ToolCall& call : reply.tool_calls) {
          conversation::ToolCall copy = call;
          copy.index.reset();
          if (copy.arguments) {
            copy.arguments = conversation::redact_arguments_text(copy.name, *copy.arguments);
          }
          write_stream_event(ToolCallDelta{std::move(copy)}, out);
        }
      });
  handlers.on_tool_event = [print_lock, out](ToolEvent event) {
    auto* finished = std::get_if<ToolFinished>(&event);
    if (finished == nullptr) return;
    std::lock_guard lock(*print_lock);
    write_stream_event(ToolResult{finished->call_id, finished->status,
                                  std::move(finished->output.content), finished->output.is_error},
                       out);
  };
  return handlers;
}

}  // namespace quorvel::cli
