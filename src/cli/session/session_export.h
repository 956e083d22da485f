#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/session/session_store.h"
#include "platform/time_text.h"

// `quorvel export`: one recorded session packed into a ZIP archive with a manifest.
namespace quorvel::cli::session_export {

// What goes into the archive, in order: a source file or folder and its name in the archive.
struct ExportItem {
  std::filesystem::path source;
  std::string name;
  // A folder is walked; anything else is taken only as a regular file, never through a link.
  bool folder = false;

  friend bool operator==(const ExportItem&, const ExportItem&) = default;
};

// Appends the item when its source exists: a folder when it is one (links followed), a file
// when anything is at its path (a link there is skipped with a warning when it is exported).
void add_if_exists(const std::filesystem::path& source, std::string name,
                   std::vector<ExportItem>& items, bool folder = false);

// The session's records file and side files, the blob folder beside it, and the program's
// scheduled jobs and task folder (only with an application folder); only what exists.
[[nodiscard]] std::vector<ExportItem> export_items(
    const SessionEntry& entry, const std::optional<std::filesystem::path>& app_folder);

// The manifest's text: display_title, exported_at (RFC 3339 with "+00:00"), files,
// records_path, session_id, pretty-printed, without a line feed at the end.
[[nodiscard]] std::string manifest_text(const SessionEntry& entry, std::string_view session_id,
                                        platform::UtcTime exported_at,
                                        const std::vector<std::string>& files);

struct ExportPlace {
  std::optional<std::filesystem::path> app_folder;
  platform::UtcTime now;
  // The success line goes here.
  std::FILE* out = stdout;
};

// Writes the archive of session `session_id` to `output` and says so on `out`. Refuses, before
// anything is created, an unknown id and an output that is one of the exported files or lies in
// an exported folder (writing it would replace what is being read). In exported folders, links
// that lead out of the folder are skipped and a folder reached twice is walked once; the
// session's own files are skipped when they are links. Skipped links are warned of
// (platform::notify_user). Member names hold no backslash or control character (each becomes
// "_"), and a name taken already gets "~2", "~3"... before its extension. A failure leaves no
// archive and whatever was at `output` before as it was.
[[nodiscard]] tl::expected<void, std::string> export_session(const SessionStore& store,
                                                             std::string_view session_id,
                                                             const std::filesystem::path& output,
                                                             const ExportPlace& place);

}  // namespace quorvel::cli::session_export
