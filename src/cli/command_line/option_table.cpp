/*
 * Builds the quorvel command tree and answers the lookups that the help and completion code make
 * on it. `quorvel_command` fills the root with `global_options` and `subcommands`, then
 * `add_builtins` appends -h/--help everywhere and -V/--version and the help subcommand at the top.
 * The `find_*` lookups scan linearly and return the first match or nullptr. `options` and
 * `positionals` split `args` in declaration order. All of these return pointers into the spec's
 * vectors, which stay valid only while those vectors are not resized or moved.
 */
#include "cli/command_line/option_table.h"

#include <algorithm>
#include <utility>

#include "platform/version.h"

namespace quorvel::cli {

// Positionals render as "<NAME>". Options use "--long" when present and otherwise "-x". Flag, Help
// and Version take no value, OptionalBool renders like "--thinking-keep[=<THINKING_KEEP>]", and
// every other kind appends " <NAME>".
std::string ArgSpec::display() const {
  if (positional()) return "<" + value_name + ">";
  std::string out = long_name.empty() ? std::string{'-', short_name} : "--" + long_name;
  switch (kind) {
    case ArgKind::Flag:
    case ArgKind::Help:
    case ArgKind::Version:
      break;
    case ArgKind::OptionalBool:
      out += "[=<" + value_name + ">]";
      break;
    default:
      out += " <" + value_name + ">";
      break;
  }
  return out;
}

std::vector<std::string> ArgSpec::listed_values() const {
  // Boolean kinds list "true" and "false". Other kinds list only each value's `name`, in order,
  // which is empty for kinds with no values.
  if (kind == ArgKind::Flag || kind == ArgKind::OptionalBool) return {"true", "false"};
  std::vector<std::string> names;
  for (const auto& value : values) names.push_back(value.name);
  return names;
}

const ArgSpec* CommandSpec::find_long(std::string_view name) const {
  for (const auto& arg : args) {
    // The emptiness check keeps an empty query from matching an argument that has no long name.
    if (!arg.long_name.empty() && arg.long_name == name) return &arg;
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_short(char name) const {
  for (const auto& arg : args) {
    // The zero check likewise keeps a zero query from matching arguments without a short name.
    if (arg.short_name != 0 && arg.short_name == name) return &arg;
  }
  return nullptr;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view name) const {
  for (const auto& sub : subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

std::vector<const ArgSpec*> CommandSpec::options() const {
  std::vector<const ArgSpec*> out;
  for (const auto& arg : args) {
    if (!arg.positional()) out.push_back(&arg);
  }
  return out;
}

std::vector<const ArgSpec*> CommandSpec::positionals() const {
  std::vector<const ArgSpec*> out;
  for (const auto& arg : args) {
    if (arg.positional()) out.push_back(&arg);
  }
  return out;
}

// Drives the choice between the summary and the long help layout, and whether -h mentions --help.
bool CommandSpec::has_long_help() const {
  return std::any_of(args.begin(), args.end(),
                     [](const ArgSpec& arg) { return !arg.long_help.empty(); });
}

namespace {

// Table rows read best as positional aggregates; these helpers keep each row to one call.
ArgSpec option(std::string id, std::string long_name, std::string value_name, std::string env,
               ArgKind kind, std::string help) {
  // Fields not set here keep ArgSpec's default member values. `short_name`, `required`,
  // `multiple`, `default_value` and `values` are set on the result afterwards.
  ArgSpec arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.env = std::move(env);
  arg.kind = kind;
  arg.help = std::move(help);
  return arg;
}

ArgSpec flag(std::string id, std::string long_name, std::string env, std::string help) {
  // The value name stays empty because `display` prints no value for flags.
  return option(std::move(id), std::move(long_name), "", std::move(env), ArgKind::Flag,
                std::move(help));
}

ArgSpec repeated_paths(std::string id, std::string long_name, std::string value_name,
                       std::string env, std::string help) {
  ArgSpec arg = option(std::move(id), std::move(long_name), std::move(value_name), std::move(env),
                       ArgKind::Path, std::move(help));
  // Marks the option as repeatable; the value kind is always Path.
  arg.multiple = true;
  return arg;
}

ArgSpec with_long_help(ArgSpec arg, std::string long_help) {
  arg.long_help = std::move(long_help);
  return arg;
}

std::vector<PossibleValue> billing_values() {
  // Each row holds a name, a list of further strings and help text. The non-empty help makes the
  // long form list these values one per line.
  return {
      {"subscription",
       {},
       "A Coding Plan subscription key (Kimi \"Coding Plan\", GLM \"Coding Plan\"). This is what "
       "a coding agent is normally billed against"},
      {"api", {"credits", "pay-per-token"}, "A pay-per-token key billed against API credits"},
  };
}

// The hosts are those of the built-in endpoint table for each deployment.
std::vector<PossibleValue> region_values() {
  return {
      {"global", {}, "The international deployment (`api.moonshot.ai`, `api.z.ai`)"},
      {"china",
       {"cn", "mainland"},
       "The mainland-China deployment (`api.moonshot.cn`, `open.bigmodel.cn`)"},
  };
}

std::vector<ArgSpec> global_options() {
  // The push order here is the order of the Options section and of the required options in the
  // usage line. An empty env string means no variable, and `env_item` then prints no note.
  std::vector<ArgSpec> args;
  args.push_back(option("config", "config", "CONFIG", "QUORVEL_CONFIG", ArgKind::Path,
                        "Path to a configuration file"));
  args.push_back(option("provider", "provider", "PROVIDER", "QUORVEL_PROVIDER", ArgKind::Text,
                        "Provider to use (kimi, glm, or openai)"));
  args.push_back(
      option("model", "model", "MODEL", "QUORVEL_MODEL", ArgKind::Text, "Model identifier"));

  // With long help set, `has_long_help` is true for the root command, so `--help` on it uses the
  // long layout.
  ArgSpec billing = with_long_help(
      option("billing", "billing", "BILLING", "QUORVEL_BILLING", ArgKind::Choice,
             "Which quota the API key is billed against: `subscription` or `api`"),
      "A Coding Plan key and a pay-per-token key are not interchangeable — each is rejected by "
      "the other's endpoint. This picks the right door, and with it the right default model.");
  billing.values = billing_values();
  args.push_back(std::move(billing));

  ArgSpec region = option("region", "region", "REGION", "QUORVEL_REGION", ArgKind::Choice,
                          "Regional deployment: `global` or `china`");
  region.values = region_values();
  args.push_back(std::move(region));

  // URLs may carry user info or keys in the query, so help never echoes them.
  ArgSpec base_url = option("base_url", "base-url", "BASE_URL", "QUORVEL_BASE_URL", ArgKind::Text,
                            "API base URL. Overrides the endpoint implied by --billing/--region");
  // Marked secret so the help shows "[env: QUORVEL_BASE_URL]" without the variable's value.
  base_url.secret_env_value = true;
  args.push_back(std::move(base_url));
  ArgSpec api_key =
      option("api_key", "api-key", "API_KEY", "QUORVEL_API_KEY", ArgKind::Text, "API key");
  api_key.secret_env_value = true;
  args.push_back(std::move(api_key));

  ArgSpec prompt = option("prompt", "prompt", "PROMPT", "", ArgKind::Text,
                          "Single prompt to run in headless mode");
  // The only global option with a short name, so its left column is "  -p, --prompt <PROMPT>".
  prompt.short_name = 'p';
  args.push_back(std::move(prompt));
  ArgSpec cwd =
      option("cwd", "cwd", "CWD", "", ArgKind::Path, "Working directory for tool execution");
  // Appears in help as "[default: .]".
  cwd.default_value = ".";
  args.push_back(std::move(cwd));
  args.push_back(option("permission_mode", "permission-mode", "PERMISSION_MODE",
                        "QUORVEL_PERMISSION_MODE", ArgKind::Text,
                        "Permission mode (default, accept_edits, bypass_permissions)"));
  // This option has no environment variable, so its entry carries no env note.
  args.push_back(flag("yes", "yes", "", "Bypass all permission checks (dangerous)"));
  args.push_back(flag("stream_json", "stream-json", "", "Emit structured JSON stream output"));
  args.push_back(flag("plan", "plan", "QUORVEL_PLAN",
                      "Enable plan mode: prompt the model to use todo_list for multi-step tasks"));
  args.push_back(option("records", "records", "RECORDS", "QUORVEL_RECORDS", ArgKind::Path,
                        "Path to conversation records (JSONL)"));
  ArgSpec search_url =
      option("search_url", "search-url", "SEARCH_URL", "QUORVEL_SEARCH_URL", ArgKind::Text,
             "URL template for the built-in web_search tool; `{query}` is replaced");
  search_url.secret_env_value = true;
  args.push_back(std::move(search_url));
  args.push_back(repeated_paths("allowed_paths", "allow-path", "ALLOWED_PATHS",
                                "QUORVEL_ALLOW_PATH",
                                "Additional allowed path outside cwd (can be specified multiple "
                                "times)"));
  args.push_back(option("session", "session", "SESSION", "QUORVEL_SESSION", ArgKind::Text,
                        "Session identifier used for records and resume"));
  args.push_back(
      flag("resume", "resume", "QUORVEL_RESUME", "Resume the conversation from the records file"));
  // Unsigned64 is not a value-less kind, so `display` renders "--timeout <TIMEOUT>".
  args.push_back(option("timeout", "timeout", "TIMEOUT", "QUORVEL_TIMEOUT", ArgKind::Unsigned64,
                        "Request timeout in seconds (0: no limit)"));
  args.push_back(with_long_help(
      option("reasoning_effort", "reasoning-effort", "REASONING_EFFORT", "QUORVEL_REASONING_EFFORT",
             ArgKind::Text,
             "Reasoning effort: `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, or `max`"),
      "Honoured by GLM-5.2 and newer, where it defaults to `max`. Older GLM models and every "
      "Moonshot model have no such parameter, so it is not sent to them."));
  // OptionalBool gives "--thinking-keep[=<THINKING_KEEP>]", and its empty env string leaves it
  // without an env note.
  args.push_back(with_long_help(
      option("thinking_keep", "thinking-keep", "THINKING_KEEP", "", ArgKind::OptionalBool,
             "Preserved Thinking: keep reasoning content from earlier turns (Kimi / GLM)"),
      "Bare `--thinking-keep` enables it; `--thinking-keep=false` disables it. When absent, "
      "`KIMI_MODEL_THINKING_KEEP`, then the config file, then the model's own default decide. "
      "Kimi-K2.6-and-newer default to enabled; GLM defers to the endpoint (Z.AI's Coding Plan "
      "endpoint preserves by default, the standard API endpoint does not). Models whose schema "
      "lacks the field never receive it."));
  args.push_back(option("max_tokens", "max-tokens", "MAX_TOKENS", "QUORVEL_MAX_TOKENS",
                        ArgKind::Unsigned32, "Maximum number of tokens to generate"));
  args.push_back(option("max_turns", "max-turns", "MAX_TURNS", "QUORVEL_MAX_TURNS",
                        ArgKind::Unsigned32,
                        "Maximum model round-trips (steps) the agent may take before stopping "
                        "with \"Max turns exceeded\". Raise it for long autonomous tasks; defaults "
                        "to 100"));
  args.push_back(option("temperature", "temperature", "TEMPERATURE", "QUORVEL_TEMPERATURE",
                        ArgKind::Float32,
                        "Sampling temperature (0.0–2.0; provider-specific range)"));
  args.push_back(option("top_p", "top-p", "TOP_P", "QUORVEL_TOP_P", ArgKind::Float32,
                        "Nucleus-sampling top-p value (0.0–1.0)"));
  args.push_back(flag("thinking", "thinking", "QUORVEL_THINKING",
                      "Enable model reasoning/thinking mode (Kimi / GLM)"));
  args.push_back(option("profile", "profile", "PROFILE", "QUORVEL_PROFILE", ArgKind::Text,
                        "Profile to use for the main agent and subagent registry"));
  args.push_back(repeated_paths("project_context_files", "project-context-file",
                                "PROJECT_CONTEXT_FILES", "",
                                "Additional project context file(s) (e.g. AGENTS.md) to inject "
                                "into the system prompt. Can be specified multiple times"));
  args.push_back(repeated_paths("additional_dirs", "add-dir", "ADDITIONAL_DIRS", "",
                                "Additional directories to include as context (listings + "
                                "AGENTS.md)"));
  args.push_back(option("project_context_budget_tokens", "project-context-budget-tokens",
                        "PROJECT_CONTEXT_BUDGET_TOKENS", "QUORVEL_PROJECT_CONTEXT_BUDGET_TOKENS",
                        ArgKind::Unsigned64, "Maximum tokens of project context to inject"));
  return args;
}

// The version, init and doctor subcommands use the empty default and gain only -h/--help from
// `add_builtins`.
CommandSpec subcommand(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec spec;
  spec.name = std::move(name);
  spec.about = std::move(about);
  spec.args = std::move(args);
  return spec;
}

std::vector<CommandSpec> subcommands() {
  std::vector<CommandSpec> subs;
  subs.push_back(subcommand("version", "Print version information"));
  subs.push_back(
      subcommand("init", "Set up a provider, plan, and API key, and save them to the config file"));
  subs.push_back(subcommand("doctor", "Validate configuration and API keys"));

  // With no long or short name and `required` set, this prints as "<SHELL>" in both the usage line
  // and the Arguments section.
  ArgSpec shell;
  shell.id = "shell";
  shell.value_name = "SHELL";
  shell.kind = ArgKind::Choice;
  shell.required = true;
  shell.help = "Target shell";
  // These values have empty help, so even the long form lists them in a "[possible values: ...]"
  // bracket.
  for (const char* name : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    shell.values.push_back({name, {}, ""});
  }
  subs.push_back(subcommand("completions", "Generate shell completion scripts", {shell}));

  // Both options are required, so they appear in the usage line instead of "[OPTIONS]".
  ArgSpec session =
      option("session", "session", "SESSION", "", ArgKind::Text, "Session identifier to export");
  session.short_name = 's';
  session.required = true;
  ArgSpec output =
      option("output", "output", "OUTPUT", "", ArgKind::Path, "Output path for the ZIP file");
  output.short_name = 'o';
  output.required = true;
  subs.push_back(subcommand("export", "Export a session to a ZIP archive", {session, output}));
  return subs;
}

// The text "Print help" is replaced at render time by `help_option_text` for commands that have
// long help.
ArgSpec help_option() {
  ArgSpec help;
  help.id = "help";
  help.short_name = 'h';
  help.long_name = "help";
  help.kind = ArgKind::Help;
  help.help = "Print help";
  return help;
}

ArgSpec version_option() {
  ArgSpec version;
  version.id = "version";
  version.short_name = 'V';
  version.long_name = "version";
  version.kind = ArgKind::Version;
  version.help = "Print version";
  return version;
}

// Every command gets -h/--help; the top level also gets -V/--version and `help`.
void add_builtins(CommandSpec& spec, bool top_level) {
  // The recursion runs before the help subcommand is appended, so that subcommand gets no
  // -h/--help of its own. Built-ins are appended after the declared args and therefore list last.
  for (auto& sub : spec.subcommands) add_builtins(sub, false);
  spec.args.push_back(help_option());
  if (top_level) {
    spec.args.push_back(version_option());
    // Repeatable and not required, so it prints as "[COMMAND]..." in the help subcommand's usage
    // line.
    ArgSpec path;
    path.id = "command";
    path.value_name = "COMMAND";
    path.multiple = true;
    path.help = "The subcommand whose help to print";
    CommandSpec help =
        subcommand(std::string(kHelpSubcommand),
                   "Print this message or the help of the given subcommand(s)", {path});
    spec.subcommands.push_back(std::move(help));
  }
}

}  // namespace

CommandSpec quorvel_command() {
  CommandSpec spec;
  spec.name = "quorvel";
  spec.about = "A lean coding agent for the Kimi and GLM model families";
  spec.version = std::string(platform::version());
  spec.args = global_options();
  // The subcommands must be in place before `add_builtins`, which walks them to add -h/--help.
  spec.subcommands = subcommands();
  add_builtins(spec, true);
  return spec;
}

}  // namespace quorvel::cli
