#pragma once

#include <string>
#include <string_view>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// "grep": the lines of the text files below a folder (or of one file) that a regular expression
// matches, as "path:line:text" records, one page at a time.
class GrepTool final : public ToolHandler {
 public:
  GrepTool();
  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;
};

// The pattern in RE2's spelling: named groups written "(?<name>...)" become "(?P<name>...)";
// everything else is passed through for RE2 to accept or refuse.
[[nodiscard]] std::string translate_regex(std::string_view pattern);

}  // namespace quorvel::agent_core
