#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "web_search": the native search client when the context has one, else the search URL template.
class WebSearchTool final : public ToolHandler {
 public:
  WebSearchTool();

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
