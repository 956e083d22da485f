#pragma once

#include <nlohmann/json.hpp>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The parameter schema web_search and "$web_search" share: "query" and an optional "timeout".
[[nodiscard]] nlohmann::json web_search_parameters();

// "web_search": the native search client when the context has one, else the search URL template.
class WebSearchTool final : public ToolHandler {
 public:
  WebSearchTool();

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
