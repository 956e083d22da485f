#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "glob": the paths below the working directory, relative to it, that match a glob pattern, in
// walk order, one per line.
class GlobTool final : public ToolHandler {
 public:
  GlobTool();
  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
