#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cli/base/program_folders.h"
#include "cli/command_line/cli_options.h"

namespace quorvel::cli::onboarding {

// What the set-up collected, as it is saved.
struct SavedSettings {
  std::string provider;
  Billing billing = Billing::Subscription;
  Region region = Region::Global;
  // Already trimmed; none for an endpoint that takes no key, which removes the file's key.
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};

// The opening comment of a configuration file the set-up creates.
inline constexpr std::string_view kNewConfigHeader =
    "# Written by `quorvel init`.\n"
    "#\n"
    "# The model and the endpoint follow from provider + billing (+ region), so a\n"
    "# Quorvel that ships a newer flagship picks it up without editing anything.\n"
    "# Set `model` or `base_url` to pin a specific one.\n";

struct EditedConfig {
  std::string text;
  // A pinned `model` was removed because provider or billing changed.
  bool dropped_model = false;
};

// The new text of a configuration file whose text is `original`: provider, billing and api_key
// set; region set only where the provider's endpoints differ by region; base_url set or
// removed; model kept only for the same provider and billing (a file without them is on kimi
// and the subscription). Every other byte stays. Fails with
// "not valid TOML: ..." for a text that does not parse (or is not UTF-8), and when the edit would
// change anything else in the document.
[[nodiscard]] tl::expected<EditedConfig, std::string> edit_config_text(
    std::string_view original, const SavedSettings& settings);

// Whether the user's `config.toml` of the application folder can take the settings: fails as
// save_config would on a file that is not valid TOML (naming the file, line and column) or on
// a missing application folder, so that the set-up can stop before its first question.
[[nodiscard]] tl::expected<void, std::string> check_config_file(const FolderSources& sources = {});

// Saves the settings in the user's `config.toml` of the application folder and gives its path.
// The file is replaced atomically and ends up readable by its owner only, since it holds a key;
// an existing file that is not valid TOML is left as it is. Writes the dropped-model line to
// `out`.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> save_config(
    const SavedSettings& settings, std::FILE* out = stdout, const FolderSources& sources = {});

}  // namespace quorvel::cli::onboarding
