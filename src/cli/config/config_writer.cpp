#include "cli/config/config_writer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/base/endpoint_table.h"
#include "cli/base/mascot_glyph.h"
#include "cli/config/config_toml.h"
#include "cli/config/toml_text_editor.h"
#include "platform/files.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli::onboarding {

namespace {

// Far above any hand-written configuration; a bigger file is not one of ours.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

bool root_string_equals(const toml::table& root, std::string_view key, std::string_view value) {
  const auto* node = root.get_as<std::string>(key);
  return node && node->get() == value;
}

bool region_matters(std::string_view provider, Billing billing) {
  const bool api = billing == Billing::Api;
  return endpoint_for(provider, api, false) != endpoint_for(provider, api, true);
}

// The changes, applied to the parsed document: what the edited text must parse to.
void apply_to_table(toml::table& root, const SavedSettings& settings, bool drop_model) {
  if (drop_model) root.erase("model");
  root.insert_or_assign("provider", settings.provider);
  root.insert_or_assign("billing", std::string(billing_name(settings.billing)));
  if (settings.api_key) {
    root.insert_or_assign("api_key", *settings.api_key);
  } else {
    root.erase("api_key");
  }
  if (region_matters(settings.provider, settings.billing)) {
    root.insert_or_assign("region", std::string(region_name(settings.region)));
  } else {
    root.erase("region");
  }
  if (settings.base_url) {
    root.insert_or_assign("base_url", *settings.base_url);
  } else {
    root.erase("base_url");
  }
}

tl::expected<toml::table, std::string> parse_document(std::string_view text) {
  auto parsed = config_toml::parse_document_text(text);
  if (!parsed) return tl::unexpected(fmt::format("not valid TOML: {}", parsed.error()));
  return parsed;
}

// Takes group and other access away from an existing file before it is replaced, so the
// replacement (which keeps the old mode) is never readable by others, not even for a moment.
tl::expected<void, std::string> restrict_to_owner(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(fmt::format("failed to inspect {}: {}", platform::display_path(path),
                                      std::strerror(errno)));
  }
  if ((info.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), info.st_mode & 0700) != 0) {
    return tl::unexpected(fmt::format("failed to restrict access to {}: {}",
                                      platform::display_path(path), std::strerror(errno)));
  }
  return {};
}

// The document a file's text stands for (a blank file is a new one) and what it parses to.
struct Document {
  std::string text;
  toml::table table;
};

tl::expected<Document, std::string> read_document(std::string_view original) {
  if (!platform::is_valid_utf8(original)) {
    return tl::unexpected(std::string("not valid TOML: the file is not UTF-8 text"));
  }
  const bool fresh = platform::trim_white_space(original).empty();
  Document document{std::string(fresh ? kNewConfigHeader : original), {}};
  auto parsed = parse_document(document.text);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  document.table = std::move(*parsed);
  return document;
}

// A key the file leaves out has the value a run gives it.
bool root_string_or_default_equals(const toml::table& root, std::string_view key,
                                   std::string_view fallback, std::string_view value) {
  if (!root.contains(key)) return fallback == value;
  return root_string_equals(root, key, value);
}

// The user's file as the set-up finds it: where it is and its text (empty when there is none).
struct UserFile {
  std::filesystem::path path;
  std::string text;
};

tl::expected<UserFile, std::string> read_user_file(const FolderSources& sources) {
  const auto folder = application_folder(sources);
  if (!folder) return tl::unexpected(std::string("no config directory"));
  UserFile file{*folder / "config.toml", {}};
  auto original = platform::read_file_if_exists(file.path, kMaxConfigBytes);
  if (!original) return tl::unexpected(std::move(original.error().message));
  file.text = original->value_or(std::string());
  return file;
}

std::string in_file(const std::filesystem::path& path, std::string_view error) {
  return fmt::format("{}: {}", platform::display_path(path), error);
}

}  // namespace

tl::expected<EditedConfig, std::string> edit_config_text(std::string_view original,
                                                         const SavedSettings& settings) {
  auto read = read_document(original);
  if (!read) return tl::unexpected(std::move(read.error()));
  const std::string& document = read->text;
  toml::table expected = std::move(read->table);

  EditedConfig edited;
  // A pinned model belongs to a plan; a file that names no provider or billing is on the
  // defaults, kimi and the subscription.
  const bool keep_model =
      root_string_or_default_equals(expected, "provider", "kimi", settings.provider) &&
      root_string_or_default_equals(expected, "billing", billing_name(Billing::Subscription),
                                    billing_name(settings.billing));
  edited.dropped_model = !keep_model && expected.contains("model");

  TomlTextEditor editor(document);
  bool written = true;
  if (!keep_model) editor.remove("model");
  written &= editor.set_string("provider", settings.provider);
  written &= editor.set_string("billing", billing_name(settings.billing));
  if (settings.api_key) {
    written &= editor.set_string("api_key", *settings.api_key);
  } else {
    // A key kept from another endpoint would be sent to this one.
    editor.remove("api_key");
  }
  if (region_matters(settings.provider, settings.billing)) {
    written &= editor.set_string("region", region_name(settings.region));
  } else {
    editor.remove("region");
  }
  if (settings.base_url) {
    written &= editor.set_string("base_url", *settings.base_url);
  } else {
    editor.remove("base_url");
  }
  if (!written) return tl::unexpected(std::string("a setting to save is not UTF-8 text"));

  // The text edit must mean exactly the intended change to the document; anything else (a key
  // written in a form the editor does not recognise, say) would corrupt the user's file.
  apply_to_table(expected, settings, !keep_model);
  auto reparsed = parse_document(editor.text());
  if (!reparsed || *reparsed != expected) {
    return tl::unexpected(std::string(
        "the file's top-level keys are written in a form the set-up cannot edit; edit it by hand"));
  }
  edited.text = editor.text();
  return edited;
}

tl::expected<void, std::string> check_config_file(const FolderSources& sources) {
  auto file = read_user_file(sources);
  if (!file) return tl::unexpected(std::move(file.error()));
  if (auto read = read_document(file->text); !read) {
    return tl::unexpected(in_file(file->path, read.error()));
  }
  return {};
}

tl::expected<std::filesystem::path, std::string> save_config(const SavedSettings& settings,
                                                             std::FILE* out,
                                                             const FolderSources& sources) {
  const auto folder = application_folder(sources);
  if (!folder) return tl::unexpected(std::string("no config directory"));
  if (auto created = platform::create_private_dirs(*folder); !created) {
    return tl::unexpected(std::move(created.error().message));
  }
  auto file = read_user_file(sources);
  if (!file) return tl::unexpected(std::move(file.error()));
  const std::filesystem::path& path = file->path;

  auto edited = edit_config_text(file->text, settings);
  if (!edited) return tl::unexpected(in_file(path, edited.error()));
  if (edited->dropped_model) {
    const std::string line =
        fmt::format("  {} dropped the pinned model — it was for the old plan\n",
                    mascot_glyph(GlyphRole::Success));
    std::fwrite(line.data(), 1, line.size(), out);
    (void)std::fflush(out);
  }
  if (auto restricted = restrict_to_owner(path); !restricted) {
    return tl::unexpected(std::move(restricted.error()));
  }
  if (auto written = platform::write_file_atomic(path, edited->text, 0600); !written) {
    return tl::unexpected(std::move(written.error().message));
  }
  return path;
}

}  // namespace quorvel::cli::onboarding
