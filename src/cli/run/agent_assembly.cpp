/*
 * Builds the main agent at start-up. It first checks the working directory, then loads the profile
 * registry and composes the system prompt. It then builds the provider client and its adapter, and
 * chains the Agent builders in a fixed order, each builder taking the agent by move and handing it
 * back. Errors come back as an AssemblyFailure: a MainError when a folder, registry or provider
 * cannot be built, and an EarlyExit for an unknown --profile or --permission-mode. The console
 * handlers the agent does not take are returned aside, so that a later switch of mode can install
 * them. enable_builtin_web_search is used both here and by switch_provider when the provider
 * changes.
 */
#include "cli/run/agent_assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <system_error>
#include <utility>

#include "agent_core/background/background_task_manager.h"
#include "agent_core/background/task_files.h"
#include "agent_core/permissions/permission_mode.h"
#include "agent_core/profiles/profile_registry.h"
#include "agent_core/skills/skill_registry.h"
#include "agent_core/tools/builtin/kimi_web_search_tool.h"
#include "cli/base/console_prompts.h"
#include "cli/base/mascot_glyph.h"
#include "cli/base/project_folder.h"
#include "cli/config/code_intelligence.h"
#include "cli/config/provider_resolution.h"
#include "cli/run/project_context.h"
#include "cli/run/provider_client.h"
#include "lm_bridge/provider.h"
#include "platform/files.h"
#include "platform/path_confinement.h"

namespace quorvel::cli {
namespace {

using agent_core::Agent;
using agent_core::PermissionMode;

// Every tool name carries the positional placeholder {0}, so a single argument fills all of them.
// fmt parses this text at run time, so any literal brace added to it must be doubled, or
// formatting throws fmt::format_error.
constexpr std::string_view kBrontavixSection = R"(# Brontavix code intelligence

A Brontavix MCP server named `{0}` is connected. It provides 74 tools for
code intelligence over a persistent SQLite knowledge graph. Its tools are
announced by name and description in `<tools_added>` blocks and must be loaded
with `select_tools` (exact name, e.g. `mcp__{0}__semantic_search`) before
you can call them. Load only the tools the current task needs.

Prefer these tools over blind file reading or grepping: they are indexed,
cheaper, and more precise. Never invent a Brontavix tool name or parameter —
use only names from the announcements and the parameters in the loaded schema.

## Establish the index first
`mcp__{0}__get_statistics` reports whether a codebase has been indexed.
If it is empty or stale, run `mcp__{0}__scan_codebase` (parameter `path`)
before searching. For a large repository prefer the background job tools —
`start_analysis`, then poll `get_analysis_progress` — instead of a long
blocking call. `mcp__{0}__health_check` reports whether embeddings and
FTS5 are available. Use `mcp__{0}__start_watching` to keep the graph
current while you work.

## Finding code
- `semantic_search` — meaning-based lookup ("where is config parsed?"). Needs
  embeddings; if `health_check` says they are unavailable, fall back to keyword.
- `search_functions` / `search_classes` / `search_entities` — name lookup.
- `fuzzy_search` — when the exact spelling is unknown.
- `get_entity_details` and `get_relationships` — inspect an entity and what it
  calls, implements, or inherits.
- `find_dead_code` and `analyze_complexity` — code-quality questions.

## Precise navigation (LSP tools)
The 38 LSP tools (`get_hover`, `get_definition`, `get_references`,
`get_implementations`, `rename_symbol`, `get_diagnostics`, …) proxy a live
language server and take `file_path`, `line`, and `character` (0-indexed).
They fail if no language server is running for that language. So before the
first LSP call in a project, call `mcp__{0}__lsp_arch_detect`
(parameter `project_path`); if a needed server is missing, call
`mcp__{0}__lsp_arch_setup` with `auto_install: true`. The first LSP call
after a server starts can be slow — that is expected, do not retry immediately.

Use `get_definition` / `get_references` rather than grepping for a symbol, and
`rename_symbol` rather than hand-editing every call site.

## Context Graph — your long-term memory
Five tools persist notes across sessions in the same database. There are nine
note types: `adr`, `standard`, `optimization`, `failure`, `practice`,
`reflection`, `general`, `file_description`, `modification`.

- At the start of non-trivial work, call `mcp__{0}__search_context`
  (`search_type: "hybrid"`) to recall what is already known about the area.
  `get_related_context` retrieves notes linked to an entity type.
- When you make an architectural decision, discover a non-obvious constraint,
  fix a subtle bug, or are corrected by the user, record it with
  `mcp__{0}__add_context_note`. Choose the matching `note_type`, set a
  `priority` (1–10), and link it to code via `related_entities` so it can be
  recalled later. Write the *why*, not what the diff already shows.
- Do not re-record something already in the Context Graph; search before adding.

## Failure handling
If a Brontavix tool errors, diagnose before retrying. "LSP not initialized"
means run `lsp_arch_setup`. An empty search result usually means the codebase
was never scanned. A timeout on `scan_codebase` means switch to `start_analysis`
and poll. Do not repeat an identical failing call.)";

// The same name serves to unregister the tool and to match the provider's advertised builtin
// tools, so the two must stay identical.
constexpr std::string_view kKimiWebSearchName = "$web_search";

// Built for a --permission-mode value that parse_permission_mode_opt rejects; assemble_agent
// prefixes the error glyph and returns the line as an EarlyExit.
std::string permission_mode_message(std::string_view value) {
  return fmt::format(
      "Unknown permission mode '{}' (expected 'default', 'accept_edits', or "
      "'bypass_permissions')",
      value);
}

// Copies the generation options one by one. Thinking is switched on only when the flag is set;
// otherwise the GenerationSettings default stays. The session id doubles as the prompt cache key,
// so runs of one session share that key.
agent_core::GenerationSettings generation_settings(const Cli& options) {
  agent_core::GenerationSettings settings;
  settings.temperature = options.temperature;
  settings.top_p = options.top_p;
  if (options.thinking) settings.thinking = lm_bridge::ThinkingMode::Enabled;
  settings.prompt_cache_key = options.session;
  settings.reasoning_effort = options.reasoning_effort;
  settings.thinking_keep = options.thinking_keep;
  settings.max_tokens = options.max_tokens;
  return settings;
}

}  // namespace

// Every {0} becomes server_name; for example, "code" turns `mcp__{0}__semantic_search` into
// `mcp__code__semantic_search`.
std::string brontavix_prompt_section(std::string_view server_name) {
  return fmt::format(fmt::runtime(kBrontavixSection), server_name);
}

// Servers are checked in configuration order and the first enabled match wins. A disabled server
// that matches is skipped in favour of a later one. The name is tried before the command, which is
// tested only when set. The server's name is what gets returned, because it forms the tool prefix
// in the guidance.
std::optional<std::string> find_configured_brontavix(const std::vector<McpServerConfig>& servers) {
  for (const McpServerConfig& server : servers) {
    if (server.disabled) continue;
    if (brontavix::mentions(server.name) ||
        (server.command && brontavix::mentions(*server.command))) {
      return server.name;
    }
  }
  return std::nullopt;
}

// For example, "Unknown profile: x" becomes the error glyph, one blank and then that text.
std::string mascot_prefix(std::string message) {
  std::string line(mascot_glyph(GlyphRole::Error));
  line += ' ';
  line += message;
  return line;
}

// For base "B", server "s" and context "C", the result is "C", a blank line, "B", a blank line,
// then the section for "s". An empty context string counts as absent, so no stray leading blank
// line appears.
std::string compose_system_prompt(std::string base,
                                  const std::optional<std::string>& brontavix_server,
                                  const std::optional<std::string>& project_context) {
  if (brontavix_server) {
    base += "\n\n";
    base += brontavix_prompt_section(*brontavix_server);
  }
  if (project_context && !project_context->empty()) {
    return *project_context + "\n\n" + base;
  }
  return base;
}

// Returns the absolute form on success. The error message names cwd as it was given, not the
// absolute path.
tl::expected<std::filesystem::path, MainError> project_working_dir(
    const std::filesystem::path& cwd) {
  std::filesystem::path absolute = absolute_folder(cwd);
  std::error_code error;
  const auto status = std::filesystem::status(absolute, error);
  // A status that fails, for example on a missing path, already sets error. Only a status that
  // succeeded is checked for being a directory, and an existing non-directory then gets
  // not_a_directory.
  if (!error && !std::filesystem::is_directory(status)) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    return tl::unexpected(MainError{fmt::format("cannot use {} as the working directory: {}",
                                                platform::display_path(cwd), error.message()),
                                    {}});
  }
  return absolute;
}

// Without an application folder, assemble_agent skips with_cron_store altogether.
std::optional<std::filesystem::path> cron_store_path(
    const std::optional<std::filesystem::path>& app_folder) {
  if (!app_folder) return std::nullopt;
  return *app_folder / "cron.json";
}

// Removing the tool first lets a second call, such as switch_provider's after a change of
// provider, drop a tool the previous provider offered but the new one does not.
void enable_builtin_web_search(Agent& agent,
                               const std::vector<conversation::Tool>& provider_tools) {
  agent.unregister_tool(kKimiWebSearchName);
  for (const conversation::Tool& tool : provider_tools) {
    if (tool.name == kKimiWebSearchName) {
      agent.register_tool(std::make_shared<agent_core::KimiWebSearchTool>());
    }
  }
}

tl::expected<std::shared_ptr<const agent_core::ProfileRegistry>, std::string> read_profiles(
    const std::filesystem::path& cwd, const FolderSources& sources, std::ostream& warnings) {
  std::vector<agent_core::ProfileRegistry::Folder> folders;
  for (auto& dir : profile_directories(cwd, sources)) folders.push_back({std::move(dir)});
  // The project's own folder comes last; it came with the repository.
  folders.back().project = cwd;
  // Each warning is flushed at once, so it appears before start-up goes on or ends with an error.
  auto registry = agent_core::ProfileRegistry::load(folders, [&](const std::string& warning) {
    warnings << mascot_glyph(GlyphRole::Notice) << " warning: " << warning << "\n";
    warnings.flush();
  });
  // Only the error's display text is returned; load_profiles adds the glyph and the "failed to
  // load profile registry" prefix.
  if (!registry) return tl::unexpected(registry.error().display());
  return *registry;
}

tl::expected<std::shared_ptr<const agent_core::ProfileRegistry>, MainError> load_profiles(
    const std::filesystem::path& cwd, const FolderSources& sources, std::ostream& warnings) {
  auto registry = read_profiles(cwd, sources, warnings);
  if (!registry) {
    return tl::unexpected(MainError{fmt::format("{} failed to load profile registry: {}",
                                                mascot_glyph(GlyphRole::Error), registry.error()),
                                    {}});
  }
  return *registry;
}

tl::expected<std::shared_ptr<const agent_core::SkillRegistry>, MainError> load_skills(
    const std::filesystem::path& cwd, const std::vector<std::filesystem::path>& configured,
    const FolderSources& sources, std::ostream& warnings) {
  using Folder = agent_core::SkillRegistry::Folder;
  const std::filesystem::path project_skills = cwd / ".quorvel" / "skills";
  auto dirs = skill_directories(cwd, configured, sources);
  // The arithmetic assumes skill_directories puts the configured folders last, one entry each.
  // With three standard folders and two configured ones, dirs holds five entries and indexes 3 and
  // 4 are the configured ones.
  const std::size_t first_configured = dirs.size() - configured.size();
  std::vector<Folder> folders;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // A standard folder other than the project's .quorvel/skills never counts as the project's,
    // even if it lies inside cwd. A configured folder counts only when it stays inside cwd.
    // Project folders get cwd attached, and all others get nullopt.
    const bool of_project = dirs[i] == project_skills ||
                            (i >= first_configured && platform::stays_inside(dirs[i], cwd));
    folders.push_back(Folder{std::move(dirs[i]), of_project ? std::optional(cwd) : std::nullopt});
  }
  auto registry = agent_core::SkillRegistry::load_dir(folders, [&](const std::string& warning) {
    warnings << mascot_glyph(GlyphRole::Notice) << " warning: " << warning << "\n";
    warnings.flush();
  });
  if (!registry) {
    return tl::unexpected(
        MainError{fmt::format("{} failed to load skill registry: {}",
                              mascot_glyph(GlyphRole::Error), registry.error().display()),
                  {}});
  }
  return std::make_shared<const agent_core::SkillRegistry>(std::move(*registry));
}

std::string base_system_prompt(bool plan, const std::optional<agent_core::Profile>& profile) {
  // A profile prompt overrides the plan choice as well: --plan changes only the default.
  if (profile && profile->system_prompt) return *profile->system_prompt;
  return std::string(plan ? kPlanSystemPrompt : kDefaultSystemPrompt);
}

tl::expected<AssembledAgent, AssemblyFailure> assemble_agent(
    const Cli& options, const Config& config, std::shared_ptr<const platform::CancelFlag> cancel,
    const FolderSources& sources, std::ostream& warnings) {
  // The project folder is where the agent works: its tools act there too.
  auto working_dir = project_working_dir(options.cwd);
  if (!working_dir) return tl::unexpected(AssemblyFailure(std::move(working_dir.error())));

  // System prompt.
  auto profiles = load_profiles(options.cwd, sources, warnings);
  if (!profiles) return tl::unexpected(AssemblyFailure(std::move(profiles.error())));
  std::optional<agent_core::Profile> profile;
  // The profile is resolved before the provider is built, so an unknown name exits without any
  // provider work.
  if (options.profile) {
    profile = (*profiles)->get(*options.profile);
    if (!profile) {
      return tl::unexpected(
          AssemblyFailure(EarlyExit{mascot_prefix("Unknown profile: " + *options.profile)}));
    }
  }
  std::string base = base_system_prompt(options.plan, profile);
  // Only the configuration's MCP servers are searched; disabled entries never add the guidance.
  const auto brontavix = find_configured_brontavix(config.mcp_servers);
  const auto context =
      project_context::build({options.cwd, options.project_context_files, options.additional_dirs,
                              options.project_context_budget_tokens},
                             sources, warnings);
  std::string prompt = compose_system_prompt(std::move(base), brontavix, context);

  // Provider and model.
  ModelSettings settings;
  // The timeout and generation settings go into ModelSettings, which is returned so that a later
  // provider or model switch builds its adapter the same way.
  settings.request_timeout = request_timeout(options.timeout);
  auto provider = build_provider_from_options(options, settings.request_timeout);
  if (!provider) return tl::unexpected(AssemblyFailure(MainError{provider.error().message, {}}));
  // The builtin tools are captured here and used after the builders have run, to decide whether
  // `$web_search` is registered.
  const std::vector<conversation::Tool> provider_tools = (*provider)->builtin_tools();
  settings.generation = generation_settings(options);
  auto model = std::make_shared<agent_core::LlmAdapter>(*provider, settings.generation);

  // The agent, builders in their fixed order.
  Agent agent(std::move(*working_dir), std::move(prompt), (*provider)->context_window());
  // Builders are consumed and returned: std::move(agent) hands the agent to each builder and the
  // result is assigned back.
  agent = std::move(agent).with_subagent_model(model).with_profiles(*profiles);
  auto skills = load_skills(options.cwd, config.skill_dirs, sources, warnings);
  if (!skills) return tl::unexpected(AssemblyFailure(std::move(skills.error())));
  agent = std::move(agent).with_skills(std::move(*skills));
  if (config.background_max_running_tasks) {
    agent = std::move(agent).with_background_limit(*config.background_max_running_tasks);
  }
  (void)agent_core::remove_stale_task_dirs(agent.tool_context.background->tasks_root(),
                                           std::filesystem::file_time_type::clock::now());
  // The command line wins over the configuration. For example, --max-turns 0 gives
  // kDefaultMaxTurns, and with neither set the agent keeps its own default.
  if (const auto turns = options.max_turns ? options.max_turns : config.max_turns) {
    agent.max_turns = *turns == 0 ? Agent::kDefaultMaxTurns : *turns;
  }
  enable_builtin_web_search(agent, provider_tools);
  // Each --allowed-path is appended only if it is not already in allowed_dirs, so duplicates
  // collapse.
  for (const auto& path : options.allowed_paths) {
    auto& allowed = agent.tool_context.allowed_dirs;
    if (std::find(allowed.begin(), allowed.end(), path) == allowed.end()) allowed.push_back(path);
  }
  agent = std::move(agent).with_plan_mode(options.plan);
  // Under --stream-json standard output is read by a program that expects only event lines:
  // the questions to the user go to standard error there.
  const ConsoleStreams prompts{
      .input_fd = 0, .output = options.stream_json ? stderr : stdout, .cancel = std::move(cancel)};
  // mode stays empty only under --yes, and --permission-mode is then neither read nor validated.
  std::optional<PermissionMode> mode;
  if (!options.yes) {
    if (options.permission_mode) {
      mode = agent_core::parse_permission_mode_opt(*options.permission_mode);
      if (!mode) {
        return tl::unexpected(AssemblyFailure(
            EarlyExit{mascot_prefix(permission_mode_message(*options.permission_mode))}));
      }
    } else {
      mode = PermissionMode::Default;
    }
  }

  // Both handlers are built up front; whichever one the agent does not take ends up in aside.
  ConsoleAsking asking{std::make_shared<ConsoleApprovalHandler>(prompts),
                       std::make_shared<ConsoleUserInteraction>(prompts)};
  ConsoleAsking aside;
  // Under --yes, the approvals handler always goes aside. The interaction handler also goes aside
  // only in a headless run, because in interactive use it was already moved into the agent,
  // leaving aside.interaction empty.
  if (!mode) {
    agent = std::move(agent).with_permission_mode(PermissionMode::BypassPermissions);
    // --yes answers the approvals, not the model's questions: at the interactive loop the user
    // is there to answer them. A headless run asks nobody.
    if (!options.prompt) {
      agent = std::move(agent).with_user_interaction(std::move(asking.interaction));
    }
    aside = std::move(asking);
  } else {
    agent = std::move(agent).with_permission_mode(*mode);
    // An explicit bypass_permissions keeps the approvals handler aside but still installs the
    // interaction handler. Every other mode installs both.
    if (*mode != PermissionMode::BypassPermissions) {
      agent = std::move(agent).with_approval_handler(std::move(asking.approvals));
    } else {
      aside.approvals = std::move(asking.approvals);
    }
    agent = std::move(agent).with_user_interaction(std::move(asking.interaction));
  }
  // Policy rules are applied only when the configuration has a permissions section.
  if (config.permissions) agent = std::move(agent).with_policy_rules(config.permissions->rules);
  if (const auto cron = cron_store_path(application_folder(sources))) {
    agent = std::move(agent).with_cron_store(*cron);
  }
  // A search URL from the options replaces the tool context's value only when one was given.
  if (options.search_url) agent.tool_context.search_url = options.search_url;

  // The provider client is returned only inside the model adapter.
  return AssembledAgent{std::move(agent), std::move(model), std::move(settings),
                        std::move(*profiles), std::move(aside)};
}

}  // namespace quorvel::cli
