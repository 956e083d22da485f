#pragma once

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "grep": the lines of the text files below a folder (or of one file) that a regular expression
// matches, as "path:line:text" records, one page at a time.
class GrepTool final : public ToolHandler {
 public:
  // `threads` searches files side by side (the results keep the walk's order); 0 means one per
  // core.
  explicit GrepTool(std::size_t threads = 0);
  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  std::size_t threads_;
};

}  // namespace quorvel::agent_core
