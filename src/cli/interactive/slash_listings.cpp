/*
 * Formats the session's state as reply text: the session index, background tasks, MCP server
 * states and tool names. Each item passes through one_line, and lines then places every item on
 * its own indented line under a heading. Data held by the agent is copied out under the agent's
 * mutex and formatted after the lock is released. set_session_title also lives here and updates
 * both the index and the title kept in memory.
 */
#include "cli/interactive/slash_listings.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent_core/background/background_task_manager.h"
#include "mcp_client/server_status.h"
#include "platform/console_escape.h"
#include "platform/files.h"

namespace quorvel::cli {
namespace {

using mcp_client::ServerStatus;

// Names, titles and reasons came from outside; each entry of a listing stays on its one line.
std::string one_line(std::string_view text) {
  // No control character is kept, line feeds included, so one entry can never break across lines.
  return platform::escape_for_console(text, platform::KeptControls::None);
}

// "%Y-%m-%d %H:%M" in UTC.
std::string minute_text(platform::UtcTime time) {
  using namespace std::chrono;
  // Splits the time into its day and the time within that day. Flooring to minutes drops the
  // seconds rather than rounding, so 59 seconds past a minute still shows that minute.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<minutes>(time - day)};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count());
}

// The kind's name, and for a failure its reason quoted: quotes and backslashes behind a
// backslash, control characters written out.
std::string status_text(const ServerStatus& status) {
  // Only a failure adds a reason; every other kind is shown by its name alone.
  std::string text = mcp_client::status_name(status.kind);
  if (status.kind != ServerStatus::Kind::Failed) return text;
  std::string reason;
  for (const char c : status.failure) {
    // A reason of say "hi" is shown as "say \"hi\"", so the quotes around the reason stay
    // unambiguous.
    if (c == '"' || c == '\\') reason += '\\';
    reason += c;
  }
  return text + "(\"" + one_line(reason) + "\")";
}

// The heading comes first, then a line feed and two spaces before each item, with no line feed at
// the end.
std::string lines(std::string_view head, const std::vector<std::string>& items) {
  std::string text(head);
  for (const std::string& item : items) {
    text += "\n  ";
    text += item;
  }
  return text;
}

}  // namespace

SlashReply list_sessions(const CommandContext& state, const std::optional<std::string>& id) {
  if (id) {
    // With no session index, every id is reported as not found.
    const auto entry = state.sessions ? state.sessions->find_session_entry(*id) : std::nullopt;
    if (!entry) {
      // Escaped once and then used in both places in the hint.
      const std::string shown = one_line(*id);
      return reply_ok(fmt::format(
          "Session '{}' not found in index. Start it with --resume --session {}.", shown, shown));
    }
    return reply_ok(
        fmt::format("Session '{}' ({}): title='{}', provider={}, model={}, "
                    "last_active={}",
                    one_line(entry->id), one_line(platform::display_path(entry->records_path)),
                    one_line(entry->display_title), one_line(entry->provider),
                    one_line(entry->model), minute_text(entry->last_active_at)));
  }
  const std::vector<SessionEntry> entries =
      state.sessions ? state.sessions->sorted_keys() : std::vector<SessionEntry>{};
  if (entries.empty()) return reply_ok("No saved sessions.");
  std::vector<std::string> items;
  items.reserve(entries.size());
  for (const SessionEntry& entry : entries) {
    // An entry with an empty title shows its id instead.
    const std::string& title = entry.display_title.empty() ? entry.id : entry.display_title;
    items.push_back(fmt::format("{} — '{}' ({} {}), last active {}", one_line(entry.id),
                                one_line(title), one_line(entry.provider), one_line(entry.model),
                                minute_text(entry.last_active_at)));
  }
  return reply_ok(lines("Saved sessions:", items));
}

SlashReply list_tasks(const CommandContext& state) {
  std::vector<std::string> items;
  {
    // Only the snapshot is copied under the lock; escaping happens after the lock is released.
    std::lock_guard lock(state.agent->mutex);
    const auto& background = state.agent->agent.tool_context.background;
    if (background) items = background->snapshot();
  }
  if (items.empty()) return reply_ok("No background tasks.");
  for (std::string& item : items) item = one_line(item);
  return reply_ok(lines("Background tasks:", items));
}

SlashReply list_mcp_servers(const CommandContext& state) {
  // With no MCP client, the list is empty and the reply says no servers are configured.
  const auto statuses =
      state.mcp ? state.mcp->statuses() : std::vector<std::pair<std::string, ServerStatus>>{};
  if (statuses.empty()) return reply_ok("No MCP servers configured.");
  std::vector<std::string> items;
  items.reserve(statuses.size());
  for (const auto& [name, status] : statuses) {
    items.push_back(fmt::format("{}: {}", one_line(name), status_text(status)));
  }
  return reply_ok(lines("MCP servers:", items));
}

SlashReply list_tools(const CommandContext& state) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(state.agent->mutex);
    names = state.agent->agent.tool_names();
  }
  if (names.empty()) return reply_ok("No tools registered.");
  std::string text = "Tools: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += one_line(names[i]);
  }
  return reply_ok(std::move(text));
}

SlashReply set_session_title(CommandContext& state, std::string title) {
  // The reply is built before the title is moved, and every path returns it, so the command
  // reports success even when nothing is kept.
  SlashReply reply = reply_ok(fmt::format("Session title set to '{}'.", one_line(title)));
  // Without `--session` the run is recorded as "default", which no title names.
  if (!state.options.session) return reply;
  if (state.sessions) {
    // Like a run's own update, a title that cannot be written must not fail the session.
    [[maybe_unused]] auto written = state.sessions->set_title(*state.options.session, title);
  }
  // Kept even when there is no index to write it to.
  state.session_title = std::move(title);
  return reply;
}

}  // namespace quorvel::cli
