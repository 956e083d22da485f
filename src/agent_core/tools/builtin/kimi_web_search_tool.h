#pragma once

#include "agent_core/tools/builtin/web_search_tool.h"
#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "$web_search": the local handler of the search tool that Kimi-family providers list among
// their built-in tools. Runs exactly the web_search call and returns its output unchanged.
class KimiWebSearchTool final : public ToolHandler {
 public:
  KimiWebSearchTool();

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  WebSearchTool search_;
};

}  // namespace quorvel::agent_core
