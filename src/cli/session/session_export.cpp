#include "cli/session/session_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "cli/base/mascot_glyph.h"
#include "cli/session/zip_archive_writer.h"
#include "conversation/pretty_json_writer.h"
#include "platform/console_escape.h"
#include "platform/files.h"
#include "platform/notice.h"
#include "platform/utf8.h"

namespace quorvel::cli::session_export {

namespace {

namespace fs = std::filesystem;

std::string system_error_text(int code) {
  return std::strerror(code);
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// Where a path leads, links resolved as far as the path exists; empty when even that fails.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return {};
  fs::path location = fs::weakly_canonical(absolute, error);
  return error ? fs::path() : location;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto folder_part = folder.begin();
  auto path_part = path.begin();
  for (; folder_part != folder.end(); ++folder_part, ++path_part) {
    if (path_part == path.end() || *path_part != *folder_part) return false;
  }
  return true;
}

// One component of a member name. Some unpackers take a backslash for a separator, so a file
// named "x\..\..\evil.jsonl" would land outside the folder the archive is unpacked in: each
// backslash becomes "_". So does each control character: the archive library refuses a name
// holding one, and a listing of the archive would hand it to a terminal.
std::string member_name_part(const fs::path& name) {
  const std::string text = platform::lossy_utf8(name.native());
  std::string part;
  part.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f || byte == '\\') {
      part += '_';
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the second set of control characters.
      part += '_';
      ++i;
    } else {
      part += text[i];
    }
  }
  return part;
}

// `name` with "~{n}" before the extension of its last component: "cron~2.json", "blobs/b1~3".
std::string numbered_name(const std::string& name, std::size_t n) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot <= start) dot = name.size();
  return fmt::format("{}~{}{}", name.substr(0, dot), n, name.substr(dot));
}

void warn_left_out(const fs::path& path, std::string_view why) {
  platform::notify_user("quorvel::export", fmt::format("{} is left out of the export: {}",
                                                       platform::display_path(path), why));
}

std::string name_text(const fs::path& path) {
  return member_name_part(path.filename());
}

// The records file's name, as its side files are named after it.
fs::path base_name(const fs::path& records_path) {
  fs::path name = records_path.filename();
  if (name.empty() || name == "." || name == "..") return "records.jsonl";
  return name;
}

// Writing the archive replaces the file at the output path and reads every exported file: the
// two must never meet, or the export would overwrite what it reads.
tl::expected<void, std::string> check_output(const fs::path& output,
                                             const std::vector<ExportItem>& items) {
  const fs::path location = resolved(output);
  const auto output_identity = identity_of(output);
  for (const auto& item : items) {
    if (item.folder) {
      const fs::path folder = resolved(item.source);
      if (!location.empty() && !folder.empty() && is_within(location, folder)) {
        return tl::unexpected(fmt::format(
            "refusing to write the archive to {}: it lies inside {}, which is part of the export",
            platform::display_path(output), platform::display_path(item.source)));
      }
    } else if (output_identity && identity_of(item.source) == output_identity) {
      return tl::unexpected(
          fmt::format("refusing to write the archive to {}: that file is part of the export",
                      platform::display_path(output)));
    }
  }
  return {};
}

// Adds the exported files to the archive, keeping the names of the members written.
class ArchiveFiller {
 public:
  ArchiveFiller(ZipArchiveWriter& writer, const fs::path& output)
      : writer_(writer), output_(output), output_identity_(identity_of(output)) {}

  // A name taken already, as two sources can come to one name once their names are made safe,
  // gets a number: the second "cron~2.json", the third "cron~3.json".
  std::string unique_name(const std::string& name) {
    if (taken_.insert(name).second) return name;
    for (std::size_t n = 2;; ++n) {
      std::string numbered = numbered_name(name, n);
      if (taken_.insert(numbered).second) return numbered;
    }
  }

  // A session's own file (its records, a side file, the scheduled jobs) is taken only as a
  // regular file at that very path: a link there could lead anywhere, the user's keys included.
  tl::expected<void, std::string> add_own_file(const fs::path& source, const std::string& name) {
    return add_file(source, name, O_NOFOLLOW);
  }

  tl::expected<void, std::string> add_file(const fs::path& source, const std::string& name,
                                           int extra_flags = 0) {
    // Opened without blocking and only to look: a pipe or device is not a file to export.
    const int fd =
        ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra_flags);
    if (fd < 0 && errno == ELOOP && (extra_flags & O_NOFOLLOW) != 0) {
      warn_left_out(source, "it is a link");
      return {};
    }
    if (fd < 0) {
      return tl::unexpected(fmt::format("failed to open {}: {}", platform::display_path(source),
                                        system_error_text(errno)));
    }
    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    const int code = errno;
    ::close(fd);
    if (!examined) {
      return tl::unexpected(fmt::format("failed to open {}: {}", platform::display_path(source),
                                        system_error_text(code)));
    }
    if (!S_ISREG(info.st_mode)) return {};
    const FileIdentity identity{info.st_dev, info.st_ino};
    if (identity == output_identity_) {
      return tl::unexpected(
          fmt::format("refusing to write the archive to {}: that file is part of the export",
                      platform::display_path(output_)));
    }
    std::string member = unique_name(name);
    if (auto added = writer_.add_file(source, member, identity); !added) return added;
    names_.push_back(std::move(member));
    return {};
  }

  // Every file below `root`, depth first, in the order the folders list them. Links are
  // followed only while they stay inside `root`, and each folder is walked once, so neither a
  // link elsewhere nor a link loop can widen or stall the export.
  tl::expected<void, std::string> add_dir(const fs::path& root, const std::string& prefix) {
    const fs::path real_root = resolved(root);
    std::set<std::pair<dev_t, ino_t>> walked;
    if (auto identity = identity_of(root)) walked.emplace(identity->device, identity->inode);
    std::vector<std::pair<fs::path, std::string>> pending{{root, prefix}};
    while (!pending.empty()) {
      auto [folder, folder_name] = std::move(pending.back());
      pending.pop_back();
      DIR* listing = ::opendir(folder.c_str());
      if (listing == nullptr) {
        return tl::unexpected(fmt::format(
            "failed to read dir {}: {}", platform::display_path(folder), system_error_text(errno)));
      }
      auto listed = add_listing(listing, folder, folder_name, real_root, walked, pending);
      ::closedir(listing);
      if (!listed) return listed;
    }
    return {};
  }

  const std::vector<std::string>& names() const { return names_; }

 private:
  tl::expected<void, std::string> add_listing(
      DIR* listing, const fs::path& folder, const std::string& folder_name,
      const fs::path& real_root, std::set<std::pair<dev_t, ino_t>>& walked,
      std::vector<std::pair<fs::path, std::string>>& pending) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) return tl::unexpected(system_error_text(errno));
        return {};
      }
      const std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      const fs::path path = folder / raw;
      const std::string name = fmt::format("{}/{}", folder_name, name_text(path));
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) return tl::unexpected(system_error_text(errno));
      if (S_ISLNK(info.st_mode)) {
        const fs::path target = resolved(path);
        if (target.empty() || !is_within(target, real_root)) {
          warn_left_out(path, "it is a link that leads out of its folder");
          continue;
        }
        if (::stat(path.c_str(), &info) != 0) continue;
      }
      if (S_ISDIR(info.st_mode)) {
        if (walked.emplace(info.st_dev, info.st_ino).second) pending.emplace_back(path, name);
      } else if (S_ISREG(info.st_mode)) {
        if (auto added = add_file(path, name); !added) return added;
      }
    }
  }

  ZipArchiveWriter& writer_;
  fs::path output_;
  std::optional<FileIdentity> output_identity_;
  std::vector<std::string> names_;
  // The manifest's name is kept for it from the start.
  std::set<std::string> taken_{"manifest.json"};
};

std::string with_zero_offset(platform::UtcTime time) {
  std::string text = platform::format_rfc3339(time);
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace

void add_if_exists(const fs::path& source, std::string name, std::vector<ExportItem>& items,
                   bool folder) {
  struct stat info {};
  const bool exists = folder ? ::stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
                             : ::lstat(source.c_str(), &info) == 0;
  if (exists) items.push_back({source, std::move(name), folder});
}

std::vector<ExportItem> export_items(const SessionEntry& entry,
                                     const std::optional<fs::path>& app_folder) {
  fs::path folder = fs::path(entry.records_path).parent_path();
  if (folder.empty()) folder = ".";
  const fs::path base = base_name(entry.records_path);
  const std::string member = member_name_part(base);
  std::vector<ExportItem> items;
  add_if_exists(entry.records_path, member, items);
  for (const char* suffix : {".todos.json", ".goals.json", ".skills.json"}) {
    add_if_exists(folder / (base.native() + suffix), member + suffix, items);
  }
  add_if_exists(folder / "blobs", "blobs", items, true);
  if (app_folder) {
    add_if_exists(*app_folder / "cron.json", "cron.json", items);
    add_if_exists(*app_folder / "tasks", "tasks", items, true);
  }
  return items;
}

std::string manifest_text(const SessionEntry& entry, std::string_view session_id,
                          platform::UtcTime exported_at, const std::vector<std::string>& files) {
  conversation::PrettyJsonWriter json;
  json.begin_object();
  json.key("display_title");
  json.string(entry.display_title);
  json.key("exported_at");
  json.string(with_zero_offset(exported_at));
  json.key("files");
  json.begin_array();
  for (const auto& file : files) json.string(file);
  json.end_array();
  json.key("records_path");
  json.string(platform::lossy_utf8(entry.records_path));
  json.key("session_id");
  json.string(session_id);
  json.end_object();
  return json.take();
}

tl::expected<void, std::string> export_session(const SessionStore& store,
                                               std::string_view session_id, const fs::path& output,
                                               const ExportPlace& place) {
  const auto entry = store.find_session_entry(session_id);
  if (!entry) {
    return tl::unexpected(fmt::format("{} session '{}' not found in index",
                                      mascot_glyph(GlyphRole::Error), session_id));
  }
  const std::vector<ExportItem> items = export_items(*entry, place.app_folder);
  if (auto safe = check_output(output, items); !safe) return safe;

  if (output.has_parent_path()) {
    if (auto made = platform::create_private_dirs(output.parent_path()); !made) {
      return tl::unexpected(std::move(made.error().message));
    }
  }
  auto writer = ZipArchiveWriter::open(output, place.now);
  if (!writer) return tl::unexpected(std::move(writer.error()));
  ArchiveFiller filler(*writer, output);
  for (const auto& item : items) {
    auto added = item.folder ? filler.add_dir(item.source, item.name)
                             : filler.add_own_file(item.source, item.name);
    if (!added) return added;
  }
  auto manifest = writer->add_text("manifest.json",
                                   manifest_text(*entry, session_id, place.now, filler.names()));
  if (!manifest) return manifest;
  if (auto finished = writer->finish(); !finished) return finished;

  // The folder's name is whatever a cloned repository called it.
  const std::string line = platform::escape_for_console(
      fmt::format("{} Exported session '{}' to {}\n", mascot_glyph(GlyphRole::Success), session_id,
                  platform::display_path(output)),
      platform::KeptControls::LineFeed);
  std::fwrite(line.data(), 1, line.size(), place.out);
  (void)std::fflush(place.out);
  return {};
}

}  // namespace quorvel::cli::session_export
