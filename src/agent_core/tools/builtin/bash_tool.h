#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::platform {
class ProcessLauncher;
}

namespace quorvel::agent_core {

// The working directory of a call: the "cwd" argument when it is a string (an absolute one as
// it stands, a relative one joined onto `base`), else `base`. Neither normalised nor checked.
[[nodiscard]] std::filesystem::path bash_cwd(const nlohmann::json& arguments,
                                             const std::filesystem::path& base);

// The environment additions of a call: five fixed entries that keep tools quiet and
// non-interactive, then every string member of the "env" argument, which wins over them.
[[nodiscard]] std::unordered_map<std::string, std::string> bash_env(
    const nlohmann::json& arguments);

// How a call reads its mode and time limit.
struct BashMode {
  bool background = false;
  // Whole seconds, already held to the mode's maximum; 0 stays 0.
  std::uint64_t timeout_seconds = 60;
  bool disable_timeout = false;
  bool auto_background_on_timeout = true;
};

[[nodiscard]] BashMode bash_mode(const nlohmann::json& arguments);

// The description of a foreground command moved to the background: its words joined by single
// spaces, cut to 77 characters and "..." when longer than 80.
[[nodiscard]] std::string bash_description_from_command(std::string_view command);

// Whether the lower-cased command holds one of the plainly destructive texts.
[[nodiscard]] bool bash_command_denied(std::string_view command);

// The "bash" tool: runs a shell command in the foreground, or hands it to the background task
// manager, under the "run_command" approval. It keeps no state between calls.
class BashTool final : public ToolHandler {
 public:
  BashTool();
  // Tests put a launcher in place of the system one to see what would be started.
  explicit BashTool(std::shared_ptr<const platform::ProcessLauncher> launcher);

  // One Execute access on the call's working directory, as bash_cwd gives it for the base ".".
  [[nodiscard]] std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  std::shared_ptr<const platform::ProcessLauncher> launcher_;
};

}  // namespace quorvel::agent_core
