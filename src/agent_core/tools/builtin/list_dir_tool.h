#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "list_dir": one line per entry with its kind and size, optionally a few levels deep.
class ListDirTool final : public ToolHandler {
 public:
  ListDirTool();

  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
