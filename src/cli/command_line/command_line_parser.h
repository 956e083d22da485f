#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "cli/base/environment.h"
#include "cli/command_line/option_table.h"

namespace quorvel::cli {

// One validated value, typed by the argument's kind.
using ArgValue = std::variant<bool, std::string, std::uint32_t, std::uint64_t, float>;

struct MatchedArg {
  std::vector<ArgValue> values;
};

// The arguments one command level received, and the subcommand that followed, if any.
struct Matches {
  std::map<std::string, MatchedArg, std::less<>> args;
  std::string subcommand;
  std::shared_ptr<Matches> sub;

  [[nodiscard]] const MatchedArg* get(std::string_view id) const;
};

enum class ParseErrorKind {
  UnknownArgument,
  UnrecognizedSubcommand,
  InvalidValue,
  MissingValue,
  UnexpectedValue,
  RepeatedArgument,
  MissingRequired,
  WrongType,  // a value of another type than the record field declares
};

struct ParseError {
  ParseErrorKind kind = ParseErrorKind::UnknownArgument;
  std::string message;                    // what follows "error: "; may span lines
  std::string tip;                        // empty when there is none
  std::vector<std::string> command_path;  // subcommands below the top level, for the usage line
};

struct HelpRequest {
  std::vector<std::string> command_path;
  bool long_form = false;
};

struct VersionRequest {};

using ParseStop = std::variant<ParseError, HelpRequest, VersionRequest>;

// Parses `words` (the arguments after the program path) against `root`, then fills options
// that did not appear from their environment variables and defaults.
[[nodiscard]] tl::expected<Matches, ParseStop> parse_command_line(
    const CommandSpec& root, std::span<const std::string> words, const Environment& env);

// Validates one value text for `arg`; the error is the whole message after "error: ".
[[nodiscard]] tl::expected<ArgValue, std::string> convert_value(const ArgSpec& arg,
                                                                std::string_view text);

// "error: ...", an optional tip, the usage line of the command in context and the
// pointer to help, each block separated by an empty line; ends with a line break.
std::string format_parse_error(const ParseError& error, const CommandSpec& root,
                               std::string_view program_name);

}  // namespace quorvel::cli
