#pragma once

#include "agent_core/tools/builtin/read_media_run.h"
#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "read_media": puts an image, video or audio file in front of the model.
class ReadMediaTool final : public ToolHandler {
 public:
  // Reads the process environment.
  ReadMediaTool();
  explicit ReadMediaTool(EnvironmentLookup environment);

  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  EnvironmentLookup environment_;
};

}  // namespace quorvel::agent_core
