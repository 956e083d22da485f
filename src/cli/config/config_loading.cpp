#include "cli/config/config_loading.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <set>
#include <system_error>

#include "cli/base/mascot_glyph.h"
#include "cli/base/project_folder.h"
#include "cli/config/mcp_consent.h"
#include "cli/config/provider_resolution.h"
#include "platform/debug_text.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/path_confinement.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli {

namespace {

// A configuration file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

std::string shown_path(const std::filesystem::path& path) {
  return platform::lossy_utf8(path.native());
}

// Reads and parses one candidate. Nothing when the file is not there; an error when it is
// there but unusable.
tl::expected<std::optional<Config>, std::string> read_candidate(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return std::nullopt;

  auto text = platform::read_regular_file(path, kMaxConfigBytes);
  if (!text) {
    const std::string reason = text.error().code != 0
                                   ? std::generic_category().message(text.error().code)
                                   : text.error().message;
    return tl::unexpected(fmt::format("failed to read config {}: {}", shown_path(path), reason));
  }
  if (!*text) {
    return tl::unexpected(
        fmt::format("failed to read config {}: not a regular file", shown_path(path)));
  }
  if (!platform::is_valid_utf8(**text)) {
    return tl::unexpected(fmt::format(
        "failed to read config {}: stream did not contain valid UTF-8", shown_path(path)));
  }
  auto config = Config::from_toml(**text);
  if (!config) {
    return tl::unexpected(
        fmt::format("failed to parse config {}: {}", shown_path(path), config.error().message));
  }
  return std::optional<Config>(std::move(*config));
}

struct ReadCandidate {
  ConfigCandidate candidate;
  Config config;
};

std::string normalised_provider(const std::optional<std::string>& provider) {
  if (!provider) return {};
  return *provider == "zai" ? std::string("glm") : *provider;
}

// The components that make a path what it is: repeated and trailing separators and inner "."
// components do not count.
std::vector<std::string> path_key(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

void merge_paths(std::vector<std::filesystem::path>& gathered,
                 std::vector<std::filesystem::path> file) {
  std::set<std::vector<std::string>> seen;
  std::vector<std::filesystem::path> merged;
  auto take = [&](std::filesystem::path& path) {
    if (seen.insert(path_key(path)).second) merged.push_back(std::move(path));
  };
  for (auto& path : file) take(path);
  for (auto& path : gathered) take(path);
  gathered = std::move(merged);
}

void merge_servers(std::vector<McpServerConfig>& gathered, std::vector<McpServerConfig> file) {
  std::set<std::string> seen;
  std::vector<McpServerConfig> merged;
  auto take = [&](McpServerConfig& server) {
    if (seen.insert(server.name).second) merged.push_back(std::move(server));
  };
  for (auto& server : file) take(server);
  for (auto& server : gathered) take(server);
  gathered = std::move(merged);
}

template <typename T>
void replace_if_set(std::optional<T>& gathered, std::optional<T>& file) {
  if (file) gathered = std::move(file);
}

// KIMI_MODEL_THINKING_KEEP as the turn loop reads it: the variable wins over the configured
// value when it says something usable.
std::optional<bool> thinking_keep_from_env(const Environment& env) {
  auto value = env_nonempty(env, "KIMI_MODEL_THINKING_KEEP");
  if (!value) return std::nullopt;
  const std::string lowered = platform::to_lower(*value);
  for (std::string_view yes : {"1", "on", "yes", "all", "true"}) {
    if (lowered == yes) return true;
  }
  for (std::string_view no : {"0", "no", "off", "none", "false"}) {
    if (lowered == no) return false;
  }
  platform::log_warn("agent_core::agent_loop::llm",
                     "Ignoring KIMI_MODEL_THINKING_KEEP={}: expected on/off, true/false, yes/no, "
                     "all/none, or 1/0",
                     lowered);
  return std::nullopt;
}

void fill_paths(std::vector<std::filesystem::path>& option,
                const std::vector<std::filesystem::path>& configured, const Environment& env) {
  if (!option.empty()) return;
  for (const auto& path : configured) option.push_back(expand_tilde(path, env));
}

template <typename T>
void fill(std::optional<T>& option, const std::optional<T>& configured) {
  if (!option && configured) option = configured;
}

// Keeps the entries that lead, links followed, into the project folder; a relative entry is
// taken from there, a leading "~" is the user's home folder. Whether any was dropped.
bool keep_inside_project(std::vector<std::filesystem::path>& entries,
                         const std::filesystem::path& project, const Environment& env) {
  const auto before = entries.size();
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : entries) {
    std::filesystem::path path = in_project_folder(project, expand_tilde(entry, env));
    if (platform::stays_inside(path, project)) kept.push_back(std::move(path));
  }
  entries = std::move(kept);
  return entries.size() != before;
}

// What the user's side settles before the project's file is looked at.
struct UsersSide {
  // The provider the run will talk to, as far as the files can tell: the command line's, else the
  // last user file's, else QUORVEL_PROVIDER, else the default; "zai" counted as "glm".
  std::string provider;
  // The MCP server names of the user's own files.
  std::set<std::string> server_names;
};

UsersSide users_side(const std::vector<ReadCandidate>& files, const Cli& options,
                     const Environment& env) {
  UsersSide side;
  std::optional<std::string> provider = options.provider;
  for (const auto& file : files) {
    if (file.candidate.from_project) continue;
    if (!options.provider && file.config.provider) provider = file.config.provider;
    for (const auto& server : file.config.mcp_servers) side.server_names.insert(server.name);
  }
  side.provider = normalised_provider(resolve_provider_name(provider, env));
  return side;
}

// A repository's own file is read by everyone who runs quorvel in a clone of it, so it must not
// turn off approvals, widen where tools may act, choose the provider or where the conversation,
// the user's key, the searches or the records go, point at the user's files, or change the
// user's own MCP servers: those count only from the user's own files, the environment and the
// command line. Its model counts only for the provider in effect. Everything else in it (limits,
// deny and prompt rules, servers of its own...) applies as usual.
void restrict_project_file(Config& file, const std::filesystem::path& path,
                           const std::filesystem::path& project, const Environment& env,
                           const UsersSide& users, std::ostream& warnings) {
  std::vector<std::string_view> dropped;
  auto drop = [&](auto& value, std::string_view key) {
    if (!value) return;
    value.reset();
    dropped.push_back(key);
  };
  const bool other_provider = file.provider && normalised_provider(file.provider) != users.provider;
  drop(file.provider, "provider");
  if (other_provider) drop(file.model, "model");
  if (file.permission_mode && *file.permission_mode != "default") {
    drop(file.permission_mode, "permission_mode");
  }
  if (!file.allowed_paths.empty()) {
    file.allowed_paths.clear();
    dropped.push_back("allowed_paths");
  }
  if (file.permissions) {
    const auto removed = std::erase_if(file.permissions->rules, [](const auto& rule) {
      return rule.action == agent_core::permissions::PolicyAction::Allow;
    });
    if (removed > 0) dropped.push_back("the allow rules of [permissions]");
  }
  drop(file.base_url, "base_url");
  // Both choose the endpoint, and with it where the key goes, as much as base_url does.
  drop(file.billing, "billing");
  drop(file.region, "region");
  drop(file.api_key, "api_key");
  drop(file.search_url, "search_url");
  drop(file.records, "records");
  if (keep_inside_project(file.project_context_files, project, env)) {
    dropped.push_back("the project_context_files outside the project folder");
  }
  if (keep_inside_project(file.additional_dirs, project, env)) {
    dropped.push_back("the additional_dirs outside the project folder");
  }
  if (keep_inside_project(file.skill_dirs, project, env)) {
    dropped.push_back("the skill_dirs outside the project folder");
  }
  std::erase_if(file.mcp_servers, [&](const McpServerConfig& server) {
    if (!users.server_names.contains(server.name)) return false;
    warnings << mascot_glyph(GlyphRole::Notice) << " warning: skipping the MCP server "
             << platform::debug_quote(server.name) << " of " << shown_path(path)
             << ": a project's configuration file cannot change your own server of that name\n";
    return true;
  });
  if (dropped.empty()) return;
  warnings << mascot_glyph(GlyphRole::Notice) << " warning: ignoring "
           << fmt::format("{}", fmt::join(dropped, ", ")) << " from " << shown_path(path)
           << ": a project's configuration file cannot loosen approvals, choose your provider or "
              "where your conversation, API key, searches or records go, or reach outside the "
              "project; set them in your own configuration file or on the command line\n";
}

// The first matching rule decides, so a repository's rule ahead of a deny rule of the user's
// would overrule it (a prompt rule would turn the refusal into a question, and under bypass
// into a yes). The repository's rules therefore move behind the user's last deny rule; the
// order within each side stays.
void put_user_denials_first(std::vector<agent_core::permissions::PolicyRule>& rules,
                            const std::vector<bool>& from_project) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!from_project[i] && rules[i].action == agent_core::permissions::PolicyAction::Deny) {
      end = i + 1;
    }
  }
  std::vector<agent_core::permissions::PolicyRule> ordered;
  ordered.reserve(rules.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (!from_project[i]) ordered.push_back(std::move(rules[i]));
  }
  for (std::size_t i = 0; i < end; ++i) {
    if (from_project[i]) ordered.push_back(std::move(rules[i]));
  }
  for (std::size_t i = end; i < rules.size(); ++i) ordered.push_back(std::move(rules[i]));
  rules = std::move(ordered);
}

}  // namespace

std::vector<ConfigCandidate> config_candidates(const Cli& options, const FolderSources& sources) {
  std::vector<ConfigCandidate> candidates;
  if (auto folder = application_folder(sources)) candidates.push_back({*folder / "config.toml"});
  candidates.push_back({project_config_file(options.cwd), true});
  if (auto named = env_nonempty(sources.env, "QUORVEL_CONFIG")) candidates.push_back({*named});
  if (options.config) candidates.push_back({*options.config});
  return candidates;
}

void merge_config(Config& gathered, Config file) {
  if (file.provider) {
    if (normalised_provider(file.provider) != normalised_provider(gathered.provider)) {
      gathered.model.reset();
      gathered.base_url.reset();
      gathered.api_key.reset();
    }
    gathered.provider = std::move(file.provider);
  }
  replace_if_set(gathered.model, file.model);
  replace_if_set(gathered.base_url, file.base_url);
  replace_if_set(gathered.api_key, file.api_key);
  replace_if_set(gathered.billing, file.billing);
  replace_if_set(gathered.region, file.region);
  replace_if_set(gathered.records, file.records);
  replace_if_set(gathered.permission_mode, file.permission_mode);
  replace_if_set(gathered.search_url, file.search_url);
  replace_if_set(gathered.reasoning_effort, file.reasoning_effort);
  replace_if_set(gathered.plan, file.plan);
  replace_if_set(gathered.thinking_keep, file.thinking_keep);
  replace_if_set(gathered.thinking, file.thinking);
  replace_if_set(gathered.timeout, file.timeout);
  replace_if_set(gathered.project_context_budget_tokens, file.project_context_budget_tokens);
  replace_if_set(gathered.background_max_running_tasks, file.background_max_running_tasks);
  replace_if_set(gathered.max_tokens, file.max_tokens);
  replace_if_set(gathered.max_turns, file.max_turns);
  replace_if_set(gathered.temperature, file.temperature);
  replace_if_set(gathered.top_p, file.top_p);

  merge_servers(gathered.mcp_servers, std::move(file.mcp_servers));
  merge_paths(gathered.allowed_paths, std::move(file.allowed_paths));
  merge_paths(gathered.project_context_files, std::move(file.project_context_files));
  merge_paths(gathered.additional_dirs, std::move(file.additional_dirs));
  merge_paths(gathered.skill_dirs, std::move(file.skill_dirs));

  if (file.permissions) {
    auto& rules = file.permissions->rules;
    if (gathered.permissions) {
      for (auto& rule : gathered.permissions->rules) rules.push_back(std::move(rule));
    }
    gathered.permissions = std::move(file.permissions);
  }
}

Config load_config(const Cli& options) {
  return load_config(options, FolderSources{}, std::cerr);
}

Config load_config(const Cli& options, const FolderSources& sources, std::ostream& warnings) {
  auto loaded = load_config_checked(options, sources, warnings);
  if (loaded) return std::move(*loaded);
  // Going on without any configuration file can drop a user's deny rules: say so, naming the
  // file and never its content.
  warnings << mascot_glyph(GlyphRole::Notice)
           << " warning: ignoring all configuration files for this run: " << loaded.error() << '\n';
  return Config{};
}

tl::expected<Config, std::string> load_config_checked(const Cli& options) {
  return load_config_checked(options, FolderSources{}, std::cerr);
}

tl::expected<Config, std::string> load_config_checked(const Cli& options,
                                                      const FolderSources& sources,
                                                      std::ostream& warnings) {
  // Every file is read before any is merged: what the project's file may set depends on the
  // user's files on both sides of it.
  std::vector<ReadCandidate> files;
  for (auto& candidate : config_candidates(options, sources)) {
    auto file = read_candidate(candidate.path);
    if (!file && candidate.from_project) {
      // Someone else's broken file takes nothing of the user's with it.
      warnings << mascot_glyph(GlyphRole::Notice)
               << " warning: ignoring the project's configuration file for this run: "
               << file.error() << '\n';
      continue;
    }
    if (!file) return tl::unexpected(std::move(file.error()));
    if (*file) files.push_back({std::move(candidate), std::move(**file)});
  }

  const UsersSide users = users_side(files, options, sources.env);
  Config gathered;
  // Beside the gathered rules: whether each came from the project's file.
  std::vector<bool> rule_from_project;
  for (auto& [candidate, file] : files) {
    if (candidate.from_project) {
      restrict_project_file(file, candidate.path, options.cwd, sources.env, users, warnings);
      mark_project_servers(file.mcp_servers, options.cwd);
    }
    if (file.permissions) {
      std::vector<bool> origins(file.permissions->rules.size(), candidate.from_project);
      origins.insert(origins.end(), rule_from_project.begin(), rule_from_project.end());
      rule_from_project = std::move(origins);
    }
    merge_config(gathered, std::move(file));
  }
  if (gathered.permissions) put_user_denials_first(gathered.permissions->rules, rule_from_project);
  return gathered;
}

std::optional<std::string> config_file_problem(const Cli& options, const FolderSources& sources) {
  for (const auto& candidate : config_candidates(options, sources)) {
    if (candidate.from_project) continue;
    if (auto file = read_candidate(candidate.path); !file) return std::move(file.error());
  }
  return std::nullopt;
}

void apply_config_defaults(Cli& options, const Config& config) {
  apply_config_defaults(options, config, process_environment());
}

void apply_config_defaults(Cli& options, const Config& config, const Environment& env) {
  bool provider_matches = true;
  if (!options.provider) {
    options.provider = config.provider;
  } else {
    provider_matches = *options.provider == resolve_provider_name(config.provider, env);
  }
  if (provider_matches) {
    fill(options.model, config.model);
    fill(options.base_url, config.base_url);
    fill(options.api_key, config.api_key);
  }
  fill(options.search_url, config.search_url);
  fill(options.records, config.records);
  if (options.records) options.records = expand_tilde(*options.records, env);
  fill(options.reasoning_effort, config.reasoning_effort);
  fill(options.max_tokens, config.max_tokens);
  fill_paths(options.project_context_files, config.project_context_files, env);
  fill_paths(options.additional_dirs, config.additional_dirs, env);
  fill(options.project_context_budget_tokens, config.project_context_budget_tokens);
  fill(options.permission_mode, config.permission_mode);
  if (!options.plan && config.plan == true) options.plan = true;
  fill_paths(options.allowed_paths, config.allowed_paths, env);
  fill(options.billing, config.billing);
  fill(options.region, config.region);
  fill(options.timeout, config.timeout);
  if (!options.thinking_keep) {
    options.thinking_keep = thinking_keep_from_env(env);
    fill(options.thinking_keep, config.thinking_keep);
  }
  fill(options.temperature, config.temperature);
  fill(options.top_p, config.top_p);
  if (!options.thinking && config.thinking == true) options.thinking = true;
}

}  // namespace quorvel::cli
