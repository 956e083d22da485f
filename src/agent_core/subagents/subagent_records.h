#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/agent/agent.h"
#include "agent_core/agent_loop/agent_error.h"
#include "conversation/message.h"

namespace quorvel::agent_core {

// The application folder's "subagents", where the records of subagents with an id live.
[[nodiscard]] std::filesystem::path subagent_records_dir();

// "{id}.jsonl" in subagent_records_dir(). An id that could name a file elsewhere or an odd one
// ("/", "\", ":", "..", NUL or another control character) is refused with an error text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> subagent_records_path(
    std::string_view agent_id);

// The messages of a subagent's records file in file order; a file that is not there gives none.
// A damaged line fails the whole load, except an unterminated last line (an append cut short),
// which is left out.
[[nodiscard]] tl::expected<std::vector<conversation::Message>, AgentError> load_subagent_records(
    const std::filesystem::path& path);

// Attaches a new subagent to the records file of `agent_id` and its side files, creating the
// folder; with `resume` its history is first replayed from the file. An error text (for the
// tool's error output) leaves the file untouched.
[[nodiscard]] tl::expected<Agent, std::string> open_subagent_records(Agent subagent,
                                                                     std::string_view agent_id,
                                                                     bool resume);

}  // namespace quorvel::agent_core
