#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

// What an argument takes; drives parsing, validation, help and completions alike.
enum class ArgKind {
  Flag,          // no value; true when given
  OptionalBool,  // bare means true; "=true" / "=false" attached
  Text,          // any text, unchanged
  Path,          // any text, as a path
  Unsigned32,    // decimal, 0..=4294967295
  Unsigned64,    // decimal, 0..=18446744073709551615
  Float32,       // decimal or exponent notation, inf and nan words
  Choice,        // one of `values` by name or alias, exact
  Help,          // -h / --help
  Version,       // -V / --version
};

struct PossibleValue {
  std::string name;
  std::vector<std::string> aliases;  // accepted, never listed
  std::string help;
};

// One option or positional argument of a command.
struct ArgSpec {
  std::string id;  // the record field it fills
  char short_name = 0;
  std::string long_name;  // without the leading "--"; empty for a positional
  std::string value_name;
  std::string env;  // QUORVEL_ fallback; empty when there is none
  ArgKind kind = ArgKind::Text;
  bool multiple = false;  // repeatable; each occurrence is also split at ','
  bool required = false;
  std::optional<std::string> default_value;
  std::string help;
  std::string long_help;  // second paragraph shown by --help; empty when none
  std::vector<PossibleValue> values;
  bool secret_env_value = false;  // help names the variable but never shows its value

  [[nodiscard]] bool positional() const { return long_name.empty() && short_name == 0; }
  [[nodiscard]] bool takes_value() const {
    return kind != ArgKind::Flag && kind != ArgKind::Help && kind != ArgKind::Version;
  }
  // How errors and help name it: "--model <MODEL>", "--yes", "<SHELL>".
  [[nodiscard]] std::string display() const;
  // The names a value of this argument may have, for messages: choices, or true/false.
  [[nodiscard]] std::vector<std::string> listed_values() const;
};

// A command with its options, positionals and subcommands. The definition of the program
// is one tree of these; `finish_command` adds the help and version options and `help`.
struct CommandSpec {
  std::string name;
  std::string about;
  std::string version;  // non-empty only where -V/--version exists
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;

  [[nodiscard]] const ArgSpec* find_long(std::string_view name) const;
  [[nodiscard]] const ArgSpec* find_short(char name) const;
  [[nodiscard]] const CommandSpec* find_subcommand(std::string_view name) const;
  [[nodiscard]] std::vector<const ArgSpec*> options() const;
  [[nodiscard]] std::vector<const ArgSpec*> positionals() const;
  // Whether any argument has a second help paragraph, so -h and --help differ.
  [[nodiscard]] bool has_long_help() const;
};

// The name of the subcommand that prints help for others.
inline constexpr std::string_view kHelpSubcommand = "help";

// The program's whole command definition: global options in table order, then the
// subcommands, with help, version and the `help` subcommand added.
CommandSpec quorvel_command();

}  // namespace quorvel::cli
