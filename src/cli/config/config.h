#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/command_line/cli_options.h"
#include "cli/config/config_error.h"
#include "cli/config/config_tables.h"

namespace quorvel::cli {

// One configuration file, or the merged result of all of them. Every field may be absent; an
// absent list is the empty list. The TOML key of each field is its name.
struct Config {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<Billing> billing;
  std::optional<Region> region;
  std::optional<std::string> api_key;
  std::optional<std::filesystem::path> records;
  std::optional<std::string> permission_mode;
  std::optional<bool> plan;
  std::vector<McpServerConfig> mcp_servers;
  std::optional<std::string> search_url;
  std::vector<std::filesystem::path> allowed_paths;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> thinking_keep;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_turns;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<bool> thinking;
  std::vector<std::filesystem::path> project_context_files;
  std::vector<std::filesystem::path> additional_dirs;
  std::optional<std::uint64_t> project_context_budget_tokens;
  std::optional<std::size_t> background_max_running_tasks;
  std::vector<std::filesystem::path> skill_dirs;
  std::optional<PermissionsConfig> permissions;

  // Reads the whole text of one file. Unknown keys are skipped; the first bad value, and any
  // TOML syntax error, fails the whole file. Reads nothing else and keeps no state.
  [[nodiscard]] static tl::expected<Config, ConfigError> from_toml(std::string_view text);
};

}  // namespace quorvel::cli
