#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "cli/command_line/cli_options.h"
#include "cli/config/config.h"
#include "cli/base/console_prompts.h"
#include "cli/base/environment.h"
#include "cli/setup/key_check.h"
#include "cli/base/program_folders.h"

// The set-up dialogue of `quorvel init` and of the first interactive run without a key.
namespace quorvel::cli::onboarding {

// A first run needs the set-up: no subcommand, no prompt, a terminal on both ends
// (`console_is_terminal`), no key in the options nor in the key variable of the provider, and a
// run would need one (its base URL is the provider's built-in endpoint).
[[nodiscard]] bool needs_setup(const Cli& options, bool console_is_terminal,
                               const Environment& env = process_environment());
// The same, with the process's standard input and output as the console.
[[nodiscard]] bool needs_setup(const Cli& options);

// What the set-up reaches outside itself.
struct SetupWorld {
  ConsoleStreams console;
  KeyVerifier verify = verify_key;
  FolderSources folders;
};

// Asks for provider, plan, region (each only when the options leave it open), the base URL of
// an OpenAI-compatible endpoint and the key; checks the key against the endpoint, offering the
// other plan when a Kimi or GLM endpoint rejects it; saves the configuration file and gives its
// path. `config` only supplies the menus' defaults. Every failure ends the dialogue with a
// one-line message, and nothing is saved.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> run(const Cli& options,
                                                                   const Config& config,
                                                                   const SetupWorld& world = {});

}  // namespace quorvel::cli::onboarding
