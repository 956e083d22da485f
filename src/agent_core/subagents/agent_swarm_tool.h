#pragma once

#include <memory>
#include <string>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

class ProfileRegistry;

// The `agent_swarm` tool: gives one prompt to up to eight fresh subagents of one profile at once
// and answers with their final texts merged in member order.
class AgentSwarmTool final : public ToolHandler {
 public:
  static constexpr std::int64_t kDefaultCount = 3;
  static constexpr std::int64_t kMaxCount = 8;

  explicit AgentSwarmTool(std::shared_ptr<const ProfileRegistry> profiles);

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  std::shared_ptr<const ProfileRegistry> profiles_;
};

}  // namespace quorvel::agent_core
