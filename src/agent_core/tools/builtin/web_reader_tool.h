#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "web_reader": reads one page through the context's native reader client; it has no way of its
// own to reach the web.
class WebReaderTool final : public ToolHandler {
 public:
  WebReaderTool();

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
