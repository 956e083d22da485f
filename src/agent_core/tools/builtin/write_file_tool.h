#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "write_file": creates a file, with any missing parent folders, or replaces its whole content.
class WriteFileTool final : public ToolHandler {
 public:
  WriteFileTool();

  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
