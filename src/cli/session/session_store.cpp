#include "cli/session/session_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "cli/base/program_folders.h"
#include "conversation/pretty_json_writer.h"
#include "conversation/strict_json.h"
#include "platform/clock.h"
#include "platform/debug_text.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::cli {

namespace {

namespace fs = std::filesystem;
using conversation::strict_json::Reader;

constexpr std::string_view kSessionStoreLog = "quorvel::sessions";
constexpr std::size_t kIndexCap = 64 * 1024 * 1024;
constexpr std::array<std::string_view, 7> kSessionKeys = {
    "id", "display_title", "records_path", "created_at", "last_active_at", "provider", "model"};

bool read_field(Reader& reader, std::size_t field, std::size_t value, SessionEntry& out) {
  auto text = reader.read_string(value);
  if (!text) return false;
  switch (field) {
    case 0:
      out.id = std::move(*text);
      return true;
    case 1:
      out.display_title = std::move(*text);
      return true;
    case 2:
      out.records_path = fs::path(std::move(*text));
      return true;
    case 5:
      out.provider = std::move(*text);
      return true;
    case 6:
      out.model = std::move(*text);
      return true;
    default:
      break;
  }
  auto time = platform::parse_rfc3339(*text);
  if (!time) {
    return reader.fail(reader.at(value).end,
                       fmt::format("invalid {}: {}", kSessionKeys[field], time.error()));
  }
  (field == 3 ? out.created_at : out.last_active_at) = *time;
  return true;
}

bool read_entry(Reader& reader, std::size_t i, SessionEntry& out) {
  if (reader.at(i).kind == conversation::strict_json::TokenKind::BeginArray) {
    std::size_t field = 0;
    const bool ok = reader.elements(i, 2, [&](std::size_t e) {
      if (field >= kSessionKeys.size())
        return reader.fail(reader.at(e).end, "too many values in a session entry");
      return read_field(reader, field++, e, out);
    });
    if (!ok) return false;
    if (field != kSessionKeys.size())
      return reader.fail(reader.at(i).end, "too few values in a session entry");
    return true;
  }
  conversation::strict_json::SeenKeys<kSessionKeys.size()> keys(kSessionKeys);
  const bool ok = reader.members(i, 2, "struct SessionEntry", [&](std::size_t k, std::size_t v) {
    const std::size_t field = keys.claim(reader, k);
    if (field == kSessionKeys.size()) return true;
    if (field > kSessionKeys.size()) return false;
    return read_field(reader, field, v, out);
  });
  if (!ok) return false;
  for (std::size_t n = 0; n < kSessionKeys.size(); ++n) {
    if (!keys.seen(n)) return reader.fail_missing(i, kSessionKeys[n]);
  }
  return true;
}

// The index as stored: nothing for a missing file, an error text for one that cannot be used.
tl::expected<std::optional<std::vector<SessionEntry>>, std::string> read_index(
    const fs::path& path) {
  auto text = platform::read_file_if_exists(path, kIndexCap);
  if (!text) return tl::unexpected(text.error().message);
  if (!*text) return std::optional<std::vector<SessionEntry>>{};
  if (!platform::is_valid_utf8(**text)) return tl::unexpected(std::string("not UTF-8 text"));
  auto entries = parse_session_index(**text);
  if (!entries) return tl::unexpected(entries.error());
  return std::optional<std::vector<SessionEntry>>(std::move(*entries));
}

void put_first(std::vector<SessionEntry>& entries, SessionEntry entry) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const SessionEntry& e) { return e.id == entry.id; });
  if (it != entries.end()) {
    *it = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
}

}  // namespace

tl::expected<std::string, std::string> write_session_index(
    const std::vector<SessionEntry>& entries) {
  conversation::PrettyJsonWriter out;
  out.begin_array();
  for (const SessionEntry& entry : entries) {
    const std::string path = entry.records_path.string();
    if (!platform::is_valid_utf8(path)) {
      return tl::unexpected(
          fmt::format("path {} is not valid UTF-8", platform::display_path(entry.records_path)));
    }
    out.begin_object();
    out.key("id");
    out.string(entry.id);
    out.key("display_title");
    out.string(entry.display_title);
    out.key("records_path");
    out.string(path);
    out.key("created_at");
    out.string(platform::format_rfc3339(entry.created_at));
    out.key("last_active_at");
    out.string(platform::format_rfc3339(entry.last_active_at));
    out.key("provider");
    out.string(entry.provider);
    out.key("model");
    out.string(entry.model);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

tl::expected<std::vector<SessionEntry>, std::string> parse_session_index(std::string_view text) {
  auto document = conversation::strict_json::tokenize(text);
  if (!document) return tl::unexpected(document.error().text());
  Reader reader(*document);
  std::vector<SessionEntry> entries;
  const bool ok = reader.elements(0, 1, [&](std::size_t e) {
    SessionEntry entry;
    if (!read_entry(reader, e, entry)) return false;
    entries.push_back(std::move(entry));
    return true;
  });
  if (!ok) return tl::unexpected(reader.error().text());
  return entries;
}

SessionStore SessionStore::load(const fs::path& records_dir) {
  return load(records_dir, platform::real_clock());
}

SessionStore SessionStore::load(const fs::path& records_dir, platform::Clock& clock) {
  if (!records_dir.empty()) (void)platform::create_private_dirs(records_dir);
  fs::path index_path = records_dir / "index.json";
  std::vector<SessionEntry> entries;
  auto stored = read_index(index_path);
  if (stored) {
    if (*stored) entries = std::move(**stored);
  } else {
    (void)platform::set_aside(
        index_path, fmt::format("the session index cannot be read: {}", stored.error()), clock);
  }
  return SessionStore(std::move(index_path), std::move(entries), clock);
}

SessionStore::SessionStore(SessionStore&& other) noexcept
    : index_path_(std::move(other.index_path_)),
      entries_(std::move(other.entries_)),
      changed_ids_(std::move(other.changed_ids_)),
      clock_(other.clock_) {}

platform::UtcTime SessionStore::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->now());
}

SessionEntry SessionStore::new_entry_locked(const std::string& id, const std::string& display_title,
                                            const fs::path& records_path,
                                            const std::string& provider,
                                            const std::string& model) const {
  const platform::UtcTime time = now();
  SessionEntry entry{id, display_title, records_path, time, time, provider, model};
  for (const SessionEntry& old : entries_) {
    if (old.id == id) {
      entry.created_at = old.created_at;
      break;
    }
  }
  return entry;
}

tl::expected<void, std::string> SessionStore::touch(const std::string& id,
                                                    const std::string& display_title,
                                                    const fs::path& records_path,
                                                    const std::string& provider,
                                                    const std::string& model) {
  std::lock_guard lock(mutex_);
  return upsert_locked(new_entry_locked(id, display_title, records_path, provider, model));
}

tl::expected<bool, std::string> SessionStore::add_if_recorded(const std::string& id,
                                                              const std::string& display_title,
                                                              const fs::path& records_path,
                                                              const std::string& provider,
                                                              const std::string& model) {
  std::lock_guard lock(mutex_);
  const bool listed = std::any_of(entries_.begin(), entries_.end(),
                                  [&](const SessionEntry& e) { return e.id == id; });
  if (listed || !records_hold_a_line(expand_tilde(records_path))) return false;
  auto written = upsert_locked(new_entry_locked(id, display_title, records_path, provider, model));
  if (!written) return tl::unexpected(std::move(written.error()));
  return true;
}

tl::expected<void, std::string> SessionStore::upsert(SessionEntry entry) {
  std::lock_guard lock(mutex_);
  return upsert_locked(std::move(entry));
}

tl::expected<void, std::string> SessionStore::upsert_locked(SessionEntry entry) {
  changed_ids_.insert(entry.id);
  put_first(entries_, std::move(entry));
  return write_locked();
}

tl::expected<void, std::string> SessionStore::set_title(const std::string& id,
                                                        const std::string& title) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const SessionEntry& e) { return e.id == id; });
  if (it == entries_.end()) return {};
  it->display_title = title;
  it->last_active_at = now();
  changed_ids_.insert(id);
  return write_locked();
}

tl::expected<void, std::string> SessionStore::write_index() {
  std::lock_guard lock(mutex_);
  return write_locked();
}

tl::expected<void, std::string> SessionStore::write_locked() {
  // What another process wrote since this one loaded stays; our own sessions win.
  std::vector<SessionEntry> merged = entries_;
  auto stored = read_index(index_path_);
  if (!stored) {
    (void)platform::set_aside(
        index_path_, fmt::format("the session index cannot be read: {}", stored.error()), *clock_);
  } else if (*stored) {
    merged = std::move(**stored);
    // Only the first entry of an id is ever changed; a later one of the same id goes back as
    // the file has it, not laid over the first.
    std::set<std::string> laid;
    for (const SessionEntry& entry : entries_) {
      if (changed_ids_.contains(entry.id) && laid.insert(entry.id).second) put_first(merged, entry);
    }
    // An entry of this process that the file lost (a file set aside by another process) comes
    // back at the end.
    for (const SessionEntry& entry : entries_) {
      const bool present = std::any_of(merged.begin(), merged.end(),
                                       [&](const SessionEntry& e) { return e.id == entry.id; });
      if (!present) merged.push_back(entry);
    }
  }
  auto text = write_session_index(merged);
  if (!text)
    return tl::unexpected(fmt::format("failed to serialize session index: {}", text.error()));
  entries_ = std::move(merged);
  auto written = platform::write_file_atomic(index_path_, *text);
  if (!written) {
    return tl::unexpected(
        fmt::format("failed to write session index: {}", written.error().message));
  }
  return {};
}

std::optional<SessionEntry> SessionStore::find_session_entry(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const SessionEntry& entry : entries_) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

std::vector<SessionEntry> SessionStore::sorted_keys() const {
  std::vector<SessionEntry> sorted = entries();
  std::stable_sort(sorted.begin(), sorted.end(), [](const SessionEntry& a, const SessionEntry& b) {
    return a.last_active_at > b.last_active_at;
  });
  return sorted;
}

std::vector<SessionEntry> SessionStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

fs::path session_index_folder(const std::optional<fs::path>& records_option,
                              const std::optional<fs::path>& app_folder, const fs::path& cwd) {
  if (records_option) return records_option->parent_path();
  if (app_folder) return *app_folder / "records";
  return cwd / ".quorvel" / "records";
}

tl::expected<void, std::string> check_session_id(const std::optional<fs::path>& records_option,
                                                 const std::optional<std::string>& session) {
  if (!session) return {};
  const std::string& id = *session;
  // The index is JSON text: an id it cannot hold would leave the session unlisted.
  if (!platform::is_valid_utf8(id)) {
    return tl::unexpected(fmt::format(
        "invalid session id {}: the session index keeps ids as text, so it must be valid UTF-8",
        platform::debug_quote(id)));
  }
  if (records_option) return {};
  if (!id.empty() && !id.starts_with('.') && id.find('/') == std::string::npos &&
      id.find('\0') == std::string::npos) {
    return {};
  }
  return tl::unexpected(fmt::format(
      "invalid session id {}: without --records the id names its records file in the records "
      "folder, so it must not be empty, start with \".\" or hold \"/\" or a NUL",
      platform::debug_quote(id)));
}

bool records_hold_a_line(const fs::path& records_path) {
  // Opened only to look, without blocking: a pipe or device holds no records.
  const int fd = ::open(records_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  platform::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (std::memchr(buffer.data(), '\n', static_cast<std::size_t>(got)) != nullptr) return true;
  }
}

std::optional<fs::path> default_records_path(const std::optional<std::string>& session,
                                             const std::optional<fs::path>& app_folder) {
  if (!app_folder) return std::nullopt;
  return *app_folder / "records" / (session.value_or("default") + ".jsonl");
}

std::optional<fs::path> records_path_or_default(const std::optional<fs::path>& records,
                                                const std::optional<std::string>& session,
                                                const std::optional<fs::path>& app_folder) {
  if (records) return records;
  return default_records_path(session, app_folder);
}

fs::path session_records_file(const std::optional<fs::path>& records_option, const std::string& id,
                              const std::optional<fs::path>& app_folder, const fs::path& cwd) {
  if (auto path = records_path_or_default(records_option, id, app_folder)) return *path;
  return cwd / ".quorvel" / "records" / (id + ".jsonl");
}

}  // namespace quorvel::cli
