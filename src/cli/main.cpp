#include <cstdio>
#include <iostream>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cli/cli_options.h"
#include "cli/completions.h"
#include "cli/mascot_glyph.h"
#include "platform/version.h"

int main(int argc, char** argv) {
  using namespace quorvel::cli;
  const Cli cli = Cli::parse(argc, argv);

  if (cli.command) {
    if (std::holds_alternative<command::Version>(*cli.command)) {
      std::cout << mascot_glyph(GlyphRole::Success) << " quorvel " << quorvel::platform::version()
                << "\n"
                << std::flush;
      return 0;
    }
    if (const auto* completions = std::get_if<command::Completions>(&*cli.command)) {
      print_completions(completions->shell, Cli::command_spec(), "quorvel", std::cout);
      std::cout.flush();
      return std::cout ? 0 : 1;
    }
  }
  std::fputs("Error: this build of quorvel cannot run agents yet\n", stderr);
  return 1;
}
