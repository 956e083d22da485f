/*
 * Builds and reads back the system messages that tell the model which deferred tools were added to
 * or removed from the catalogue. render_catalog compares the current catalogue with the announced
 * set, writes each new tool as a sanitized one-line entry, groups MCP tools under server headers,
 * and then replaces the announced set. apply_announcements parses the tagged blocks of earlier
 * system messages to rebuild that set, and restore_announced runs it over a restored history under
 * the selection lock. The blocks are written with the same tags the parser looks for, and
 * sanitizing stops description text from forging those tags.
 */
#include "agent_core/context/tool_disclosure.h"

#include <array>

#include "agent_core/context/conversation_context.h"
#include "agent_core/context/tool_selection_state.h"
#include "lm_bridge/content_text.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::agent_core::tool_disclosure {
namespace {

using conversation::Message;
using conversation::Role;

constexpr std::string_view kAddedOpen = "<tools_added>";
constexpr std::string_view kAddedClose = "</tools_added>";
constexpr std::string_view kRemovedOpen = "<tools_removed>";
constexpr std::string_view kRemovedClose = "</tools_removed>";
// Both the opening and the closing forms are stripped, so outside text can neither start a block
// nor end one early.
constexpr std::array<std::string_view, 4> kTags = {kAddedOpen, kAddedClose, kRemovedOpen,
                                                   kRemovedClose};
// The parser takes a line's name as the text before the first occurrence of this separator.
constexpr std::string_view kSeparator = " \u2014 ";
constexpr std::string_view kMcpPrefix = "mcp__";
// Counted in characters through count_chars, not in bytes.
constexpr std::size_t kSummaryChars = 140;

// Covers C0 controls, DEL and the C1 range. Line feed falls in this range, so sanitized text is
// always a single line and cannot add lines to a block. Tab is handled before this check.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// Descriptions come from MCP servers and end up in a system message: they must not be able to
// open or close an announcement block, nor carry terminal control sequences.
std::string sanitize_catalog_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string decoded = platform::lossy_utf8(text);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    // c.size is the character's byte length, so a kept character's bytes are copied unchanged.
    const auto c = platform::decode_utf8_char(rest);
    if (c.code_point == U'\t') {
      // A tab becomes a space rather than vanishing, so the words it separated stay apart.
      out += ' ';
    } else if (!is_control(c.code_point)) {
      out.append(rest.substr(0, c.size));
    }
    rest.remove_prefix(c.size);
  }
  // Taking out one tag can join the pieces of another around it, so repeat until none is left.
  for (bool found = true; found;) {
    found = false;
    for (const auto tag : kTags) {
      // The search resumes at the erase point, yet text that slides in can begin before it.
      // Example: in "<tools_<tools_added>added>", the inner tag at 7 is erased and leaves
      // "<tools_added>" at 0, which the next outer pass removes.
      for (std::size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at)) {
        out.erase(at, tag.size());
        found = true;
      }
    }
  }
  return out;
}

namespace {

// The MCP server of a tool name "mcp__{server}__{tool}"; none for an ordinary tool.
std::optional<std::string_view> mcp_server(std::string_view name) {
  // "mcp__git__status" gives "git". "mcp__git" or a name without the prefix gives none, and that
  // tool is listed without a server header.
  if (!name.starts_with(kMcpPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kMcpPrefix.size());
  const std::size_t split = rest.find("__");
  if (split == std::string_view::npos) return std::nullopt;
  return rest.substr(0, split);
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

// Calls `f` with each name listed in the blocks between `open` and `close` in `text`.
template <class F>
void for_each_block_name(std::string_view text, std::string_view open, std::string_view close,
                         F&& f) {
  std::size_t from = 0;
  while (true) {
    const std::size_t begin = text.find(open, from);
    // A missing close tag ends the whole scan, so an unterminated block yields no names and
    // neither do any blocks after it.
    if (begin == std::string_view::npos) return;
    const std::size_t body = begin + open.size();
    const std::size_t end = text.find(close, body);
    if (end == std::string_view::npos) return;
    std::string_view rest = text.substr(body, end - body);
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      line = platform::trim_white_space(line);
      // Skips blank lines and the "## server" headers.
      if (line.empty() || line.front() == '#') continue;
      // Example: "fs_read — Reads a file" yields "fs_read". A line without the separator is taken
      // whole as the name.
      const std::size_t dash = line.find(kSeparator);
      const std::string_view name =
          platform::trim_white_space(dash == std::string_view::npos ? line : line.substr(0, dash));
      if (!name.empty()) f(name);
    }
    // Resumes after the close tag, so blocks are read left to right without overlap.
    from = end + close.size();
  }
}

}  // namespace

const std::string_view kCatalogNote =
    "Each line above is `tool_name \u2014 description`; `## <server>` headers group tools by MCP "
    "server. Use the select_tools tool with the exact tool name (the text before the dash) to "
    "load full tool definitions before calling them. Select only the tools you actually need for "
    "the current task. Names listed as removed are no longer loadable \u2014 do not select them. "
    "Fold all announcements in this conversation in order to get the current list.";

std::string description_summary(std::string_view description) {
  // Only the first line is kept. With no CR or LF, npos keeps the whole description.
  const std::size_t line_end = description.find_first_of("\r\n");
  const std::string clean = sanitize_catalog_text(description.substr(0, line_end));
  // Trimmed after sanitizing, because removed controls or tags can leave spaces at the ends.
  const std::string_view trimmed = platform::trim_white_space(clean);
  // Example: a 200-character first line becomes its first 140 characters plus "…", 141 in all.
  if (platform::count_chars(trimmed) <= kSummaryChars) return std::string(trimmed);
  return fmt::format("{}\u2026", platform::first_chars(trimmed, kSummaryChars));
}

std::string catalog_line(std::string_view name, std::string_view description) {
  const std::string summary = description_summary(description);
  // An empty summary, from no description or one made entirely of removed text, gives the bare
  // name with no dangling separator.
  if (summary.empty()) return std::string(name);
  return fmt::format("{}{}{}", name, kSeparator, summary);
}

std::vector<Message> render_catalog(AnnouncedTools& announced, const ToolCatalog& catalog) {
  std::vector<std::string> ordinary;
  std::map<std::string, std::vector<std::string>, std::less<>> servers;
  // The catalogue and the server map are both ordered by bytes, so the output lists tools and
  // servers in name order.
  for (const auto& [name, description] : catalog) {
    if (announced.contains(name)) continue;
    std::string line = catalog_line(name, description);
    if (const auto server = mcp_server(name)) {
      servers[std::string(*server)].push_back(std::move(line));
    } else {
      ordinary.push_back(std::move(line));
    }
  }
  std::vector<std::string> removed;
  // The removed list must be built from the old set, which is why the replacement happens only
  // after it.
  for (const auto& name : announced) {
    if (!catalog.contains(name)) removed.push_back(name);
  }
  // The announced set becomes exactly the catalogue's names, even when nothing changed. Inserting
  // at end() fits because the names arrive already sorted.
  AnnouncedTools current;
  for (const auto& entry : catalog) current.insert(current.end(), entry.first);
  announced = std::move(current);
  if (ordinary.empty() && servers.empty() && removed.empty()) return {};

  std::vector<std::string> pieces;
  if (!ordinary.empty() || !servers.empty()) {
    std::vector<std::string> sections;
    // Ordinary tools come first with no header, followed by one "## server" section per server,
    // with a blank line between sections.
    if (!ordinary.empty()) sections.push_back(join_lines(ordinary, "\n"));
    for (const auto& [server, lines] : servers) {
      sections.push_back(fmt::format("## {}\n{}", server, join_lines(lines, "\n")));
    }
    pieces.push_back(
        fmt::format("<tools_added>\n{}\n</tools_added>", join_lines(sections, "\n\n")));
  }
  if (!removed.empty()) {
    pieces.push_back(
        fmt::format("<tools_removed>\n{}\n</tools_removed>", join_lines(removed, "\n")));
  }
  pieces.emplace_back(kCatalogNote);
  std::vector<Message> out;
  // One system message. Its pieces are separated by blank lines, and the note always comes last.
  out.push_back(Message::text(Role::System, join_lines(pieces, "\n\n")));
  return out;
}

void apply_announcements(AnnouncedTools& announced, std::span<const Message> messages) {
  for (const auto& message : messages) {
    // Tags in user or assistant messages are ignored, so only announcements can change the set.
    if (message.role != Role::System) continue;
    const std::string text = lm_bridge::message_text(message);
    // Added blocks are applied before removed blocks, so a name appearing in both within one
    // message ends up removed.
    for_each_block_name(text, kAddedOpen, kAddedClose,
                        [&](std::string_view name) { announced.emplace(name); });
    for_each_block_name(text, kRemovedOpen, kRemovedClose, [&](std::string_view name) {
      // Removing a name that was never announced does nothing.
      if (auto it = announced.find(name); it != announced.end()) announced.erase(it);
    });
  }
}

void restore_announced(const ConversationContext& context, ToolSelectionState& state) {
  // The fold runs under the selection's mutex.
  state.with([&](ToolSelection& selection) {
    apply_announcements(selection.announced, context.project_default());
  });
}

}  // namespace quorvel::agent_core::tool_disclosure
