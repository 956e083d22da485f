#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "agent_core/agent/agent.h"
#include "agent_core/agent_loop/llm_adapter.h"
#include "cli/command_line/cli_options.h"
#include "cli/run/command_context.h"
#include "cli/config/config.h"
#include "cli/base/main_error.h"
#include "cli/base/program_folders.h"
#include "conversation/message.h"

namespace quorvel::agent_core {
class ProfileRegistry;
class SkillRegistry;
struct Profile;
}  // namespace quorvel::agent_core

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::cli {

inline constexpr std::string_view kDefaultSystemPrompt =
    "You are a helpful coding assistant. Use tools when needed. If a tool call is denied or "
    "fails, do not immediately retry the exact same call; first diagnose the likely cause and "
    "adjust your approach.";

inline constexpr std::string_view kPlanSystemPrompt =
    "You are a helpful coding assistant. For multi-step tasks, first create a todo list using "
    "the todo_list tool, then work through the items and mark them done as you progress. If a "
    "tool call is denied or fails, do not immediately retry the exact same call; first diagnose "
    "the likely cause and adjust your approach.";

// The guidance that describes a configured code-intelligence server to the model, every
// placeholder filled with the server's name.
[[nodiscard]] std::string brontavix_prompt_section(std::string_view server_name);

// The first enabled server whose name or command, lower-cased, mentions the code-intelligence
// product.
[[nodiscard]] std::optional<std::string> find_configured_brontavix(
    const std::vector<McpServerConfig>& servers);

// The error glyph, a blank and the message.
[[nodiscard]] std::string mascot_prefix(std::string message);

// Project context and a blank line in front of the base (or profile) prompt, the
// code-intelligence section after it, each only when there is one.
[[nodiscard]] std::string compose_system_prompt(std::string base,
                                                const std::optional<std::string>& brontavix_server,
                                                const std::optional<std::string>& project_context);

// The `--cwd` directory made absolute, where the agent's tools work: the folder whose context
// and configuration the agent is given. An error when it is not a folder that exists.
[[nodiscard]] tl::expected<std::filesystem::path, MainError> project_working_dir(
    const std::filesystem::path& cwd);

// `app_folder/cron.json`, or nothing without an application folder.
[[nodiscard]] std::optional<std::filesystem::path> cron_store_path(
    const std::optional<std::filesystem::path>& app_folder);

// The `$web_search` tool follows the provider: removed, then registered again only when the
// provider offers it.
void enable_builtin_web_search(agent_core::Agent& agent,
                               const std::vector<conversation::Tool>& provider_tools);

// The profile registry from the user and project profile folders, or the load's error text. A
// project profile file (or folder) that leads out of its folder is skipped with a warning.
[[nodiscard]] tl::expected<std::shared_ptr<const agent_core::ProfileRegistry>, std::string>
read_profiles(const std::filesystem::path& cwd, const FolderSources& sources,
              std::ostream& warnings);
// The same, with the start-up error.
[[nodiscard]] tl::expected<std::shared_ptr<const agent_core::ProfileRegistry>, MainError>
load_profiles(const std::filesystem::path& cwd, const FolderSources& sources,
              std::ostream& warnings);

// The skill registry from the user, shared agent, project and configured skill folders, later
// folders winning. The project's folder (and a configured one inside the project) came with the
// repository: a file there that leads out of its folder is not read. A skill file that cannot
// be used is named on `warnings` and the others still load; only a folder that cannot be listed
// is the start-up error "{glyph} failed to load skill registry: {}".
[[nodiscard]] tl::expected<std::shared_ptr<const agent_core::SkillRegistry>, MainError> load_skills(
    const std::filesystem::path& cwd, const std::vector<std::filesystem::path>& configured,
    const FolderSources& sources, std::ostream& warnings);

// The prompt before project context and code-intelligence guidance: the selected profile's own
// when it has one, else the default (its plan-mode form under `--plan`).
[[nodiscard]] std::string base_system_prompt(bool plan,
                                             const std::optional<agent_core::Profile>& profile);

// A wrong `--profile` or `--permission-mode`: the line (already mascot-prefixed) is written to
// standard error and the process ends with status 1 before anything else happens.
struct EarlyExit {
  std::string line;
};

// Everything start-up builds before records, servers and the run mode.
struct AssembledAgent {
  agent_core::Agent agent;
  std::shared_ptr<agent_core::LlmAdapter> model;
  ModelSettings settings;
  std::shared_ptr<const agent_core::ProfileRegistry> profiles;
  ConsoleAsking asking_aside;
};

using AssemblyFailure = std::variant<MainError, EarlyExit>;

// The system prompt, the provider client, the adapter with its generation settings and the
// main agent with its builders in their fixed order, from the merged options and the
// configuration.
// `cancel` is the run's cancel flag, which the console prompts watch while they wait; what the
// project brings that is not read, and the skill files start-up passes over, are named on
// `warnings`.
[[nodiscard]] tl::expected<AssembledAgent, AssemblyFailure> assemble_agent(
    const Cli& options, const Config& config, std::shared_ptr<const platform::CancelFlag> cancel,
    const FolderSources& sources, std::ostream& warnings);

}  // namespace quorvel::cli
