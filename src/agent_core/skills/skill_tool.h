#pragma once

#include <atomic>
#include <memory>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

class ActiveSkillsStore;
class SkillRegistry;

// "skill": renders a skill of the registry with the model's arguments and records the use in the
// session's active skills. Its schema lists every skill name.
class SkillTool final : public ToolHandler {
 public:
  static constexpr unsigned kMaxDepth = 3;

  SkillTool(std::shared_ptr<const SkillRegistry> registry,
            std::shared_ptr<ActiveSkillsStore> active_skills);

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  std::shared_ptr<const SkillRegistry> registry_;
  // The agent's own record: the session binding reloads it in place, so a tool registered before
  // the binding still records into the session's file.
  std::shared_ptr<ActiveSkillsStore> active_skills_;
  // Calls of this object in progress; each object counts its own.
  mutable std::atomic<unsigned> depth_{0};
};

}  // namespace quorvel::agent_core
