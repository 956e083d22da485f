#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tl/expected.hpp>

#include "agent_core/agent/agent.h"
#include "cli/base/main_error.h"
#include "cli/command_line/cli_options.h"

namespace quorvel::cli {

// Whether a run may keep its records in `records_file`: a path that exists must be a regular
// file, or a character device such as /dev/null, which keeps nothing; anything else (a FIFO, a
// folder, a socket) would take the conversation without keeping it, or block, and is refused
// with a text naming it. No path, or one not there yet, is fine.
[[nodiscard]] tl::expected<void, std::string> check_records_path(
    const std::optional<std::filesystem::path>& records_file);

// Binds the agent to the run's records file: with `--resume` the file's messages become the
// history first (they are not written again), then the conversation appends to the file and the
// session's side files are loaded; without `--resume` a goal they hold as active stays stored but
// is not pursued. Without a records file the agent keeps stores without files.
// A resumed file that cannot be read, or with a bad line before its last, is a start-up error;
// a last line cut short by an interrupted append is left out with a warning on `warnings`.
[[nodiscard]] tl::expected<agent_core::Agent, MainError> attach_records(
    agent_core::Agent agent, const std::optional<std::filesystem::path>& records_file, bool resume,
    std::ostream& warnings);

}  // namespace quorvel::cli
