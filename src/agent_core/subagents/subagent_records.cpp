/*
 * Maps an agent_id to a records file in the subagents folder beside the tasks root, and opens a
 * subagent on that file. subagent_records_path refuses ids that hold separators, colons, control
 * bytes or "..". open_subagent_records creates the folder through create_private_dirs, loads
 * earlier messages into the agent when asked to resume, and then hands the agent to the session
 * sidecar binding on the same path.
 */
#include "agent_core/subagents/subagent_records.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "agent_core/agent/agent_session.h"
#include "agent_core/background/task_files.h"
#include "conversation/records_file.h"
#include "platform/debug_text.h"
#include "platform/files.h"

namespace quorvel::agent_core {

namespace fs = std::filesystem;

namespace {

// Refuses both slash kinds, the colon, and every ASCII control byte including DEL. Bytes of 0x80
// and above, as in UTF-8 names, pass.
bool is_refused_char(unsigned char c) {
  return c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f;
}

}  // namespace

fs::path subagent_records_dir() {
  // The tasks root's parent is the application folder, with the same fallbacks.
  fs::path application = default_tasks_root().parent_path();
  // An empty parent falls back to a relative "quorvel" folder.
  if (application.empty()) application = "quorvel";
  return application / "subagents";
}

tl::expected<fs::path, std::string> subagent_records_path(std::string_view agent_id) {
  for (unsigned char c : agent_id) {
    if (is_refused_char(c)) {
      return tl::unexpected(fmt::format(
          "invalid agent_id {}: it may not hold \"/\", \"\\\", \":\" or control characters",
          platform::debug_quote(agent_id)));
    }
  }
  // Example: "a..b" is refused as well as "..", because the check looks for the pair anywhere in
  // the id, not only as a whole path part.
  if (agent_id.find("..") != std::string_view::npos) {
    return tl::unexpected(fmt::format("invalid agent_id {}: it may not hold \"..\"",
                                      platform::debug_quote(agent_id)));
  }
  return subagent_records_dir() / fmt::format("{}.jsonl", agent_id);
}

tl::expected<std::vector<conversation::Message>, AgentError> load_subagent_records(
    const fs::path& path) {
  std::error_code error;
  // Only whether reading the status reports an error matters here: when it does, resume starts
  // from an empty history instead of failing.
  [[maybe_unused]] const auto status = fs::status(path, error);
  if (error) return std::vector<conversation::Message>{};
  auto read = conversation::records::read_records_file(path);
  if (!read) return tl::unexpected(AgentError(read.error()));
  return std::move(read->messages);
}

tl::expected<Agent, std::string> open_subagent_records(Agent subagent, std::string_view agent_id,
                                                       bool resume) {
  auto path = subagent_records_path(agent_id);
  if (!path) return tl::unexpected(std::move(path.error()));
  if (path->has_parent_path()) {
    if (auto made = platform::create_private_dirs(path->parent_path()); !made) {
      // The error's code is read as an errno value through the generic category.
      return tl::unexpected(fmt::format("failed to create subagent records dir: {}",
                                        std::generic_category().message(made.error().code)));
    }
  }
  if (resume) {
    auto messages = load_subagent_records(*path);
    if (!messages) {
      return tl::unexpected(
          fmt::format("failed to resume subagent records: {}", messages.error().display()));
    }
    // The history is restored before session_sidecars::open binds the file, so the agent continues
    // from its earlier conversation.
    subagent.restore_history(std::move(*messages));
  }
  return session_sidecars::open(std::move(subagent), *path);
}

}  // namespace quorvel::agent_core
