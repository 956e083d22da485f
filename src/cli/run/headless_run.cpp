#include "cli/run/headless_run.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cli/base/mascot_glyph.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/stop_signals.h"

namespace quorvel::cli {
namespace {

OutputHandlers handlers_for(const CommandContext& context, const HeadlessStreams& streams,
                            const std::shared_ptr<LineEnd>& line_end) {
  if (context.options.stream_json)
    return json_output_handlers(streams.console.out, streams.console.err);
  return tracking_line_end(headless_output_handlers(streams.console), line_end);
}

// A reply ends without a line feed. On a terminal the shell's prompt, or the error line, must
// not start behind it; output to a pipe or a file stays exactly what the model wrote.
void close_open_line(const HeadlessStreams& streams, LineEnd& line_end) {
  if (!line_end.at_line_start && ::isatty(::fileno(streams.console.out)) == 1) {
    write_console(streams.console.out, "\n");
  }
  line_end.at_line_start = true;
}

void report_failure(const CommandContext& context, const std::string& message,
                    const HeadlessStreams& streams, LineEnd& line_end) {
  // Whatever the reply streamed so far must come out before the error line.
  close_open_line(streams, line_end);
  write_run_error(message, context.options.stream_json, streams.console.err);
}

int run_prompt_and_follow_ups(CommandContext& context, const agent_core::CancelHandle& cancel,
                              const HeadlessStreams& streams, const StandardOutputWatch& watch);

// Standard output failed: the run was cancelled as Ctrl-C cancels it and its records were kept.
// A reader that has gone ends the program quietly, as SIGPIPE would have; any other failure is
// told on standard error, with where the conversation can still be found.
int report_output_failure(CommandContext& context, int error, const HeadlessStreams& streams) {
  if (error == EPIPE) return 128 + SIGPIPE;
  std::string message = fmt::format("cannot write to standard output: {}", std::strerror(error));
  {
    std::lock_guard lock(context.agent->mutex);
    if (const auto& records = context.agent->agent.conversation.records_path()) {
      message += fmt::format("; the conversation is in {}", platform::display_path(*records));
    }
  }
  write_run_error(message, context.options.stream_json, streams.console.err);
  return 1;
}

}  // namespace

int run_headless(CommandContext& context, const agent_core::CancelHandle& cancel,
                 const HeadlessStreams& streams) {
  // Cancelled as Ctrl-C would: through the stop-signal listener when there is one, so that the
  // end of the session kills what the run's commands left, as after Ctrl-C.
  StandardOutputWatch watch(streams.console.out, [cancel] {
    cancel->set();
    (void)platform::deliver_stop_signal(SIGINT);
  });
  const int status = run_prompt_and_follow_ups(context, cancel, streams, watch);
  if (const int error = watch.failure(); error != 0) {
    return report_output_failure(context, error, streams);
  }
  return status;
}

namespace {

int run_prompt_and_follow_ups(CommandContext& context, const agent_core::CancelHandle& cancel,
                              const HeadlessStreams& streams, const StandardOutputWatch& watch) {
  platform::log_info("quorvel", "{} Running headless prompt", mascot_glyph(GlyphRole::Notice));
  const bool json = context.options.stream_json;
  // One for the whole invocation: the prompt run's tool-event sink serves the follow-up runs.
  const auto line_end = std::make_shared<LineEnd>();
  {
    const OutputHandlers handlers = handlers_for(context, streams, line_end);
    std::lock_guard lock(context.agent->mutex);
    agent_core::Agent& agent = context.agent->agent;
    install_tool_sinks(agent, handlers);
    agent.hold_for_background = true;
    auto outcome = agent.run(context.options.prompt.value_or(""), cancel, context.model,
                             handlers.stream_sinks());
    if (!outcome) {
      // What the failed run added must reach the records before the process ends.
      const std::string failure = outcome.error().display();
      write_unwritten_records(agent, streams.console.err, failure);
      list_recorded_session(context);
      // The run was cancelled for output that could not be written; that is what is reported.
      if (watch.failure() != 0) return 1;
      report_failure(context, failure, streams, *line_end);
      return 1;
    }
    if (json) {
      if (outcome->response_id) {
        write_stream_event(ResponseIdEvent{*outcome->response_id}, streams.console.out);
      }
      write_stream_event(UsageEvent{outcome->usage}, streams.console.out);
    }
  }

  // Stay while work this process started can still queue a notice; an active goal or a job
  // with no time to come would otherwise hold a headless run open until Ctrl-C.
  while (!cancel->is_set()) {
    std::size_t queued = 0;
    bool awaiting = false;
    {
      std::lock_guard lock(context.agent->mutex);
      queued = context.agent->agent.pending_activity_count();
      awaiting = context.agent->agent.awaits_activity();
    }
    if (queued == 0) {
      if (!awaiting) break;
      if (cancel->wait_for(streams.idle_wait)) break;
      continue;
    }
    const OutputHandlers handlers = handlers_for(context, streams, line_end);
    std::lock_guard lock(context.agent->mutex);
    agent_core::Agent& agent = context.agent->agent;
    auto outcome = agent.run(kFollowUpPrompt, cancel, context.model, handlers.stream_sinks());
    if (!outcome) {
      write_unwritten_records(agent, streams.console.err, outcome.error().display());
      // Ctrl-C between runs is how a user ends a session that waits for scheduled work; it is
      // not a failure of the session.
      if (cancel->is_set()) break;
      report_failure(context, outcome.error().display(), streams, *line_end);
      // The first run succeeded, so the session is in the records and belongs in the index.
      record_session(context);
      return 1;
    }
    if (json) write_stream_event(UsageEvent{outcome->usage}, streams.console.out);
  }

  {
    std::lock_guard lock(context.agent->mutex);
    record_session(context);
  }
  close_open_line(streams, *line_end);
  return 0;
}

}  // namespace

}  // namespace quorvel::cli
