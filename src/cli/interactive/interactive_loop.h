#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "agent_core/agent_loop/llm_adapter.h"
#include "cli/run/command_context.h"
#include "cli/base/main_error.h"

namespace quorvel::cli::interactive {

// Where the loop reads lines and writes its console lines: the standard streams unless a test
// hands in others. Approval prompts read from their own streams (set when the agent is built).
struct LoopIo {
  int input_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Reads lines at the "> " prompt until "/exit" or "/quit" (alone or with further words), end of
// input, Ctrl-C at the prompt, a line-editor error, or `cancel` being set (Ctrl-C during a run
// or a command, or a stop signal at any time: a read waiting at the prompt then ends as the end
// of input). Other lines beginning with "/" are interactive commands, whose reply is printed
// behind the marker glyph (on standard error for an error). Each other non-blank line is one
// run of the main agent, streamed to the console (or as JSON events under `--stream-json`), and
// a successful run is recorded in the session index.
//
// The history file, when given, is loaded first (any failure ignored) and saved at a normal end
// (any failure ignored). Fails, without saving the history, when the line editor cannot be made,
// a line read fails abnormally, or a line cannot be added to the history.
[[nodiscard]] tl::expected<void, MainError> run(CommandContext& context,
                                                agent_core::CancelHandle cancel,
                                                std::optional<std::filesystem::path> history_file,
                                                LoopIo io = {});

}  // namespace quorvel::cli::interactive
