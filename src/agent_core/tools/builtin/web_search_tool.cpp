/*
 * Defines the web_search tool. Its schema has a required query and an optional integer timeout,
 * and each call forwards the arguments, context and cancel flag unchanged to run_web_search and
 * ignores the call id.
 */
#include "agent_core/tools/builtin/web_search_tool.h"

#include "agent_core/tools/builtin/web_search_run.h"

namespace quorvel::agent_core {

// Builds a new JSON object on each call. The "default 30" is description text only; the value
// actually used is kDefaultWebTimeoutSeconds in run_web_search.
nlohmann::json web_search_parameters() {
  return {
      {"properties",
       {{"query", {{"description", "Search query"}, {"type", "string"}}},
        {"timeout", {{"description", "Timeout in seconds (default 30)"}, {"type", "integer"}}}}},
      {"required", {"query"}},
      {"type", "object"}};
}

WebSearchTool::WebSearchTool()
    : ToolHandler(conversation::Tool::make(
          "web_search",
          "Search the web. Uses a native search client when available, otherwise requires a "
          "configured search URL template (set QUORVEL_SEARCH_URL or config.search_url). Use "
          "`{query}` as the query placeholder.",
          web_search_parameters())) {}

ToolOutput WebSearchTool::call(nlohmann::json arguments, const ToolContext& context,
                               const std::string& /*call_id*/,
                               const platform::CancelFlag& cancel) const {
  return run_web_search(arguments, context, cancel);
}

}  // namespace quorvel::agent_core
