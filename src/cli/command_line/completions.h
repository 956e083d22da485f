#pragma once

#include <ostream>
#include <string_view>

#include "cli/command_line/cli_options.h"
#include "cli/command_line/option_table.h"

namespace quorvel::cli {

// Writes the completion script of `shell` for the whole definition `spec` (its subcommands,
// every option by short and long name, and the possible values of enumerated arguments),
// completing the command `program_name`.
void print_completions(Shell shell, const CommandSpec& spec, std::string_view program_name,
                       std::ostream& out);

}  // namespace quorvel::cli
