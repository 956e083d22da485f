/*
 * Declares the edit_file handler. It reports one Write access on its path argument, asks for the
 * write-file approval, and performs a single search/replace in call.
 */
#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "edit_file": replaces the first exact occurrence of old_string with new_string.
class EditFileTool final : public ToolHandler {
 public:
  EditFileTool();

  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

}  // namespace quorvel::agent_core
