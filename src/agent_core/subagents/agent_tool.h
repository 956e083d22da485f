#pragma once

#include <memory>
#include <string>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

class ProfileRegistry;

// The `agent` tool: hands one task to a fresh subagent built from a profile, and answers with
// its final text; with `run_in_background` the subagent is detached as a background task; with
// `agent_id` its conversation is recorded under that id and can be resumed.
class SubagentTool final : public ToolHandler {
 public:
  explicit SubagentTool(std::shared_ptr<const ProfileRegistry> profiles);

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  std::shared_ptr<const ProfileRegistry> profiles_;
};

}  // namespace quorvel::agent_core
