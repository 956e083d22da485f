#include "cli/interactive/interactive_loop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "cli/base/mascot_glyph.h"
#include "cli/interactive/line_editor.h"
#include "cli/interactive/slash_command.h"
#include "cli/interactive/slash_command_handler.h"
#include "cli/run/output_handlers.h"
#include "platform/cancel_flag.h"
#include "platform/console_escape.h"
#include "platform/notice.h"
#include "platform/secret_redaction.h"
#include "platform/unicode_text.h"

namespace quorvel::cli::interactive {
namespace {

void write_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

// Replies name servers, tools, files and sessions, and quote what they said: outside text, which
// may quote a key back.
void write_marked(std::FILE* stream, GlyphRole role, std::string_view text) {
  write_text(stream, fmt::format("{} {}\n", mascot_glyph(role),
                                 platform::escape_for_console(platform::redact_secrets(text))));
}

bool cancelled(const agent_core::CancelHandle& cancel) {
  return cancel && cancel->is_set();
}

// One agent run for a line, under the agent lock until the session index is updated. Gives
// whether the run left standard output in the middle of a line.
bool run_agent(CommandContext& context, const agent_core::CancelHandle& cancel,
               std::string_view input, const LoopIo& io) {
  const bool stream_json = context.options.stream_json;
  const bool terminal = !stream_json && ::isatty(::fileno(io.out)) == 1;
  auto line_end = std::make_shared<LineEnd>();
  OutputHandlers handlers = stream_json ? json_output_handlers(io.out, io.err)
                                        : repl_output_handlers(ConsoleOutput{io.out, io.err});
  if (!stream_json) handlers = tracking_line_end(std::move(handlers), line_end);

  std::lock_guard lock(context.agent->mutex);
  agent_core::Agent& agent = context.agent->agent;
  install_tool_sinks(agent, handlers);
  auto outcome = agent.run(input, cancel, context.model, handlers.stream_sinks());
  if (terminal && !line_end->at_line_start) {
    write_text(io.out, "\n");
    line_end->at_line_start = true;
  }
  context.agent->last_run_error = outcome ? std::string() : outcome.error().display();
  if (!outcome) {
    write_run_error(outcome.error().display(), stream_json, io.err);
    list_recorded_session(context);
  } else {
    if (stream_json) write_stream_event(UsageEvent{outcome->usage}, io.out);
    record_session(context);
  }
  return !line_end->at_line_start;
}

}  // namespace

tl::expected<void, MainError> run(CommandContext& context, agent_core::CancelHandle cancel,
                                  std::optional<std::filesystem::path> history_file, LoopIo io) {
  write_marked(io.out, GlyphRole::Notice, "quorvel interactive REPL. Type /exit to quit.");

  auto made = LineEditor::create(LineEditorStreams{io.input_fd, io.out, io.err}, cancel);
  if (!made) return tl::unexpected(MainError{made.error().message, {}});
  // A history file that cannot be loaded (damaged, too large, not ours) is the user's: this
  // session keeps its lines for recall but writes nothing over it.
  bool history_told = false;
  const auto tell_unloadable = [&history_told](const LineEditorError& error) {
    if (std::exchange(history_told, true)) return;
    platform::notify_user(
        "quorvel::interactive",
        fmt::format("the line history cannot be used ({}); it is left as it is and this "
                    "session's lines will not be saved. Move it away to start a new history.",
                    error.message));
  };
  if (history_file) {
    // A first run has no history yet.
    if (auto loaded = (*made)->load_history(*history_file);
        !loaded && loaded.error().kind == LineEditorError::Kind::Unloadable) {
      tell_unloadable(loaded.error());
    }
  }
  auto editor = std::make_shared<SharedLineEditor>(std::move(*made));
  // Commands that run a tool stop on Ctrl-C; without a session signal nothing can stop them.
  const agent_core::CancelHandle cancel_flag =
      cancel ? cancel : std::make_shared<platform::CancelFlag>();

  // Whether the last run's reply left standard output in the middle of a line.
  bool open_line = false;
  auto write_out = [&io, &open_line](GlyphRole role, std::string_view text) {
    if (open_line) write_text(io.out, "\n");
    open_line = false;
    write_marked(io.out, role, text);
  };

  while (!cancelled(cancel)) {
    EditorRead read;
    try {
      read = std::async(std::launch::async, [editor] { return read_line_blocking(editor); }).get();
    } catch (const std::exception& failure) {
      return tl::unexpected(MainError{"the line reader failed", {failure.what()}});
    }

    if (read.kind == EditorRead::Kind::End || read.kind == EditorRead::Kind::Interrupted) break;
    if (read.kind == EditorRead::Kind::TooLong) {
      write_marked(io.err, GlyphRole::Error,
                   "input line too long: over 16 MiB; the line was dropped");
      continue;
    }
    if (read.kind == EditorRead::Kind::Error) {
      write_marked(io.err, GlyphRole::Error, fmt::format("Readline error: {}", read.text));
      break;
    }

    {
      std::lock_guard lock(editor->mutex);
      if (auto added = editor->editor->add_history(read.text); !added) {
        return tl::unexpected(MainError{added.error().message, {}});
      }
    }

    const std::string_view line = platform::trim_white_space(read.text);
    if (line.empty()) continue;
    if (line == "/exit" || line == "/quit") {
      write_out(GlyphRole::Notice, "Goodbye!");
      break;
    }
    if (line.starts_with('/')) {
      SlashCommand command = parse_slash_command(line);
      const bool leave = std::holds_alternative<slash::Exit>(command);
      const SlashReply reply = handle_slash_command(std::move(command), context, *cancel_flag);
      if (reply.is_error) {
        write_marked(io.err, GlyphRole::Error, reply.text);
      } else {
        write_out(GlyphRole::Success, reply.text);
      }
      if (leave) break;
      continue;
    }
    open_line = run_agent(context, cancel, line, io);
  }

  if (history_file && !history_told) {
    std::lock_guard lock(editor->mutex);
    // Losing the history is no reason to fail a session that went well.
    if (auto saved = editor->editor->save_history(*history_file);
        !saved && saved.error().kind == LineEditorError::Kind::Unloadable) {
      tell_unloadable(saved.error());
    }
  }
  return {};
}

}  // namespace quorvel::cli::interactive
