#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/message.h"

namespace quorvel::agent_core {

class ConversationContext;
class ToolSelectionState;

// The deferred tools of the moment: name -> description, names in byte order.
using ToolCatalog = std::map<std::string, std::string, std::less<>>;
using AnnouncedTools = std::set<std::string, std::less<>>;

namespace tool_disclosure {

// The fixed note that ends every announcement (436 bytes).
extern const std::string_view kCatalogNote;

// Text from outside (an MCP server's tool name or description) made fit for the catalogue: lossy
// UTF-8, tabs as spaces, control characters and the announcement tags taken out.
[[nodiscard]] std::string sanitize_catalog_text(std::string_view text);

// The one-line summary of a description: its first line, trimmed, at most 140 characters plus
// "…". Control characters and the announcement tags are taken out first, so a description
// cannot close a block or forge one.
[[nodiscard]] std::string description_summary(std::string_view description);

// The catalogue line of a tool: the name, or "name — summary".
[[nodiscard]] std::string catalog_line(std::string_view name, std::string_view description);

// The announcement of what changed since `announced`: no message when nothing did, else one
// system message with the added block, the removed block and the note. `announced` becomes the
// names of `catalog` either way.
[[nodiscard]] std::vector<conversation::Message> render_catalog(AnnouncedTools& announced,
                                                                const ToolCatalog& catalog);

// Folds the announcements found in the system messages of `messages`, in order, into
// `announced`: within one message added blocks first, then removed blocks.
void apply_announcements(AnnouncedTools& announced,
                         std::span<const conversation::Message> messages);

// After a history was restored: folds the announcements of the whole history, projected with the
// default set, into the selection's announced names, so the next step announces only changes.
void restore_announced(const ConversationContext& context, ToolSelectionState& state);

}  // namespace tool_disclosure
}  // namespace quorvel::agent_core
