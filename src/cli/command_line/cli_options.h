#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "cli/command_line/command_line_parser.h"
#include "cli/base/environment.h"
#include "cli/command_line/option_table.h"

namespace quorvel::cli {

// Which quota an API key is billed against; shared with the configuration file.
enum class Billing { Subscription, Api };
// Which regional deployment of a provider to use; shared with the configuration file.
enum class Region { Global, China };
// The shells `completions` can write a script for, in the order the help lists them.
enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

// Names as the command line and configuration file spell them ("subscription", "china", ...).
std::string_view billing_name(Billing billing);
std::string_view region_name(Region region);
std::string_view shell_name(Shell shell);

namespace command {
struct Version {};
struct Init {};
struct Doctor {};
struct Completions {
  Shell shell = Shell::Bash;
};
struct Export {
  std::string session;
  std::filesystem::path output;
};
}  // namespace command

using CliCommand = std::variant<command::Version, command::Init, command::Doctor,
                                command::Completions, command::Export>;

// What the process should do instead of a run: print help or the version (status 0)
// or a usage error (status 2). `text` already ends with a line break.
struct CliExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// The parsed command line. A missing optional means the option was given neither on the
// command line nor through its QUORVEL_ variable; configuration fills those later.
struct Cli {
  std::optional<CliCommand> command;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<Billing> billing;
  std::optional<Region> region;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> prompt;
  std::filesystem::path cwd = ".";
  std::optional<std::string> permission_mode;
  bool yes = false;
  bool stream_json = false;
  bool plan = false;
  std::optional<std::filesystem::path> records;
  std::optional<std::string> search_url;
  std::vector<std::filesystem::path> allowed_paths;
  std::optional<std::string> session;
  bool resume = false;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> thinking_keep;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_turns;
  std::optional<float> temperature;
  std::optional<float> top_p;
  bool thinking = false;
  std::optional<std::string> profile;
  std::vector<std::filesystem::path> project_context_files;
  std::vector<std::filesystem::path> additional_dirs;
  std::optional<std::uint64_t> project_context_budget_tokens;

  // Parses the process arguments with the real environment. Prints help, the version or a
  // usage error and ends the process (status 0 or 2) instead of returning in those cases.
  static Cli parse(int argc, const char* const* argv);

  // The same without ending the process: `args[0]` is the program path, whose file name
  // appears in usage lines. Help, version and usage errors come back as a CliExit.
  [[nodiscard]] static tl::expected<Cli, CliExit> try_parse(std::span<const std::string> args,
                                                            const Environment& env);

  // A freshly built command definition, the one `parse` uses.
  static CommandSpec command_spec();

  // Formats an error of turning parsed values into this record against a fresh definition.
  static CliExit exit_with_parse_error(const ParseError& error, std::string_view program_name);
};

// A request timeout of `seconds` as a steady-clock duration, saturating at the largest
// representable duration instead of overflowing.
std::chrono::steady_clock::duration saturating_seconds(std::uint64_t seconds);

// `now + timeout`, saturating at the latest representable time point.
std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration timeout);

}  // namespace quorvel::cli
