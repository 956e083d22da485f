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

// Where a file to be created lands. Path resolution accepts a missing last component only; this
// also accepts missing parent folders, as long as the deepest existing ancestor resolves inside
// the roots and the missing part holds no "..". Otherwise the resolution's own error text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_new_file_path(
    const ToolContext& context, std::string_view path);

}  // namespace quorvel::agent_core
