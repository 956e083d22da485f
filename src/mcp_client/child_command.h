#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quorvel::mcp_client {

// The variables the program reads API keys from. A local server does not inherit them: it gets
// one only when its entry's own `env` sets it.
inline constexpr std::array<std::string_view, 5> kKeyVariables = {
    "KIMI_API_KEY", "ZAI_API_KEY", "OPENAI_API_KEY", "QUORVEL_API_KEY", "QUORVEL_ZAI_API_KEY"};

// The child process of a local server: `command` with `args` in order, the inherited environment
// without the key variables, then every `env` entry on top. Standard input and output are pipes
// that carry the protocol, standard error a pipe for the server's log. It starts in
// `working_directory`, when given, else in the program's own.
[[nodiscard]] platform::ProcessOptions build_child_command(
    const std::string& command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env,
    const std::filesystem::path& working_directory = {});

}  // namespace quorvel::mcp_client
