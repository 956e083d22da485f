/*
 * Connects the fetch tool to the tool handler interface. The constructors declare the tool's name
 * and description, and a schema with a required string "url" and an optional integer "timeout";
 * they also keep a resolver. Each call passes the arguments, that resolver and the cancel flag to
 * run_fetch, which does the work.
 */
#include "agent_core/tools/builtin/fetch_tool.h"

#include "agent_core/tools/builtin/fetch_run.h"

namespace quorvel::agent_core {

FetchTool::FetchTool() : FetchTool(std::make_shared<platform::net::SystemResolver>()) {}

FetchTool::FetchTool(std::shared_ptr<const platform::net::Resolver> resolver)
    : ToolHandler(conversation::Tool::make(
          "fetch",
          "Fetch the contents of a URL via HTTP GET. Returns text content up to a size limit.",
          {{"properties",
            {{"timeout", {{"description", "Timeout in seconds (default 30)"}, {"type", "integer"}}},
             {"url", {{"description", "URL to fetch"}, {"type", "string"}}}}},
           {"required", {"url"}},
           {"type", "object"}})),
      resolver_(std::move(resolver)) {}

ToolOutput FetchTool::call(nlohmann::json arguments, const ToolContext& /*context*/,
                           const std::string& /*call_id*/,
                           const platform::CancelFlag& cancel) const {
  // resolver_ is dereferenced unchecked, so the resolver given to the second constructor must not
  // be null.
  return run_fetch(arguments, *resolver_, cancel);
}

}  // namespace quorvel::agent_core
