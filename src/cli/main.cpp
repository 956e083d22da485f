#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cli/cli_options.h"
#include "cli/completions.h"
#include "cli/config_loading.h"
#include "cli/logging_setup.h"
#include "cli/mascot_glyph.h"
#include "cli/provider_client.h"
#include "cli/provider_resolution.h"
#include "platform/version.h"

namespace {

// The top-level error report: one line on standard error, status 1.
int report_error(std::string_view message) {
  std::cerr << "Error: " << message << "\n" << std::flush;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::cli;
  init_logging();
  Cli cli = Cli::parse(argc, argv);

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

  const Config config = load_config(cli);
  if (cli.command) {
    // The set-up wizard, the health check and the export are not built yet: say so
    // plainly rather than pretend they ran.
    return report_error("this subcommand is not available in this build of quorvel yet");
  }
  apply_config_defaults(cli, config);

  auto provider = build_provider_from_options(cli, request_timeout(cli.timeout));
  if (!provider) return report_error(provider.error().message);
  return report_error("this build of quorvel cannot run agents yet");
}
