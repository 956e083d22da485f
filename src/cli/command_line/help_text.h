#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/base/environment.h"
#include "cli/command_line/option_table.h"

namespace quorvel::cli {

// "Usage: prog [OPTIONS] [COMMAND]" for the command at `path` below `root`.
std::string usage_line(const CommandSpec& root, std::span<const std::string> path,
                       std::string_view program_name);

// The help of the command at `path`: the summary (-h) or the long form (--help, `help`).
// Environment values of options are shown as the parser would read them, except values
// that may hold secrets, of which only the variable's name is shown.
std::string render_help(const CommandSpec& root, std::span<const std::string> path,
                        std::string_view program_name, bool long_form, const Environment& env);

// "quorvel 1.1.1" and a line break, for -V/--version.
std::string version_line(const CommandSpec& root);

}  // namespace quorvel::cli
