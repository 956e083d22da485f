/*
 * Publishes the search tool under the name "$web_search" with the web_search parameters. It
 * forwards every call (arguments, context, call id and cancel flag) to a held WebSearchTool and
 * returns that tool's output unchanged.
 */
#include "agent_core/tools/builtin/kimi_web_search_tool.h"

namespace quorvel::agent_core {

KimiWebSearchTool::KimiWebSearchTool()
    : ToolHandler(conversation::Tool::make(
          "$web_search",
          "Search the web. Requires a configured search URL template (set QUORVEL_SEARCH_URL or "
          "config.search_url). Use {query} as the query placeholder.",
          web_search_parameters())) {}

ToolOutput KimiWebSearchTool::call(nlohmann::json arguments, const ToolContext& context,
                                   const std::string& call_id,
                                   const platform::CancelFlag& cancel) const {
  return search_.call(std::move(arguments), context, call_id, cancel);
}

}  // namespace quorvel::agent_core
