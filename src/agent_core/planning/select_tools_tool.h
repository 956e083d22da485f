#pragma once

#include <memory>

#include "agent_core/tools/tool_handler.h"
#include "agent_core/tools/tool_registry.h"

namespace quorvel::agent_core {

class ToolSelectionState;

// "select_tools": loads deferred tools by name, so the turn loop offers their definitions from
// the next request on.
class SelectToolsTool final : public ToolHandler {
 public:
  // The registry owns this tool, so the tool only watches it.
  SelectToolsTool(std::weak_ptr<LockedToolRegistry> registry,
                  std::shared_ptr<ToolSelectionState> selection);

  // The whole tree, as an execute access: a select_tools call never shares a wave with a call
  // that declares a path, nor with another select_tools call.
  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  std::weak_ptr<LockedToolRegistry> registry_;
  std::shared_ptr<ToolSelectionState> selection_;
};

}  // namespace quorvel::agent_core
