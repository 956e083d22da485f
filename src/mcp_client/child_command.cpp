/*
 * Builds the launch options for a local server process. Any API-key variable that the server's own
 * `env` does not set is removed from its inherited environment. The `env` entries are then added,
 * and all three standard streams are piped.
 */
#include "mcp_client/child_command.h"

namespace quorvel::mcp_client {

platform::ProcessOptions build_child_command(const std::string& command,
                                             const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env,
                                             const std::filesystem::path& working_directory) {
  platform::ProcessOptions options;
  options.working_dir = working_directory;
  options.program = command;
  options.arguments = args;
  for (const std::string_view name : kKeyVariables) {
    if (!env.contains(std::string(name))) options.unset_environment.emplace_back(name);
  }
  for (const auto& [name, value] : env) options.environment.emplace_back(name, value);
  // Standard input and output carry the protocol, and standard error is piped for the server's
  // log.
  options.stdin_mode = platform::StdioMode::Pipe;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  return options;
}

}  // namespace quorvel::mcp_client
