/*
 * Keeps the list of sessions in `index.json` in the records folder, shared by every process that
 * uses that folder. `load` reads and parses the file once. Each change then goes through
 * `update_locked`, which takes the file lock, re-reads the file, merges this process's changed
 * entries over it with `merge_locked`, applies the change and writes the whole array back
 * atomically. `changed_ids_`, `entries_` and `warned_` are shared by every operation and guarded
 * by `mutex_`. The free functions at the end check session ids and choose where the index and each
 * session's records file live.
 */
#include "cli/session/session_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "cli/base/program_folders.h"
#include "conversation/pretty_json_writer.h"
#include "conversation/strict_json.h"
#include "platform/clock.h"
#include "platform/debug_text.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/notice.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::cli {

namespace {

namespace fs = std::filesystem;
using conversation::strict_json::Reader;

constexpr std::string_view kSessionStoreLog = "quorvel::sessions";
// Used both as the read limit and as the largest text a write may produce, so an index that is
// written can always be read back; 64 * 1024 * 1024 / (1024 * 1024) gives the "64 MiB" shown in
// messages.
constexpr std::size_t kIndexCap = 64 * 1024 * 1024;
// The position of a key here is the field number `read_field` switches on (0 id through 6 model);
// the array form of an entry must list its values in this order.
constexpr std::array<std::string_view, 7> kSessionKeys = {
    "id", "display_title", "records_path", "created_at", "last_active_at", "provider", "model"};

// Every member must be a JSON string. Fields 0, 1, 2, 5 and 6 are kept as text, and 3 and 4 fall
// through to the RFC 3339 parse. A value that is not a string makes this return false.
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
      out.records_path = std::move(*text);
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
  // A bad time is reported at the end of its value, naming the key, e.g. "invalid created_at:
  // ...".
  auto time = platform::parse_rfc3339(*text);
  if (!time) {
    return reader.fail(reader.at(value).end,
                       fmt::format("invalid {}: {}", kSessionKeys[field], time.error()));
  }
  (field == 3 ? out.created_at : out.last_active_at) = *time;
  return true;
}

// Accepts an entry in either of two forms: an array of exactly seven strings in key order, or an
// object with all seven keys.
bool read_entry(Reader& reader, std::size_t i, SessionEntry& out) {
  if (reader.at(i).kind == conversation::strict_json::TokenKind::BeginArray) {
    std::size_t field = 0;
    const bool ok = reader.elements(i, 2, [&](std::size_t e) {
      // The counter is checked before it is used as an index, so an eighth value fails here rather
      // than reading past the key array.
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
  // A claim equal to the key count is passed over without reading the value; anything above it
  // stops the read.
  const bool ok = reader.members(i, 2, "struct SessionEntry", [&](std::size_t k, std::size_t v) {
    const std::size_t field = keys.claim(reader, k);
    if (field == kSessionKeys.size()) return true;
    if (field > kSessionKeys.size()) return false;
    return read_field(reader, field, v, out);
  });
  if (!ok) return false;
  // After every member has been read, each key must have appeared, and the first one missing is
  // named.
  for (std::size_t n = 0; n < kSessionKeys.size(); ++n) {
    if (!keys.seen(n)) return reader.fail_missing(i, kSessionKeys[n]);
  }
  return true;
}

// Why the index file could not be used.
struct SessionIndexFailure {
  std::string text;
  // The file was read but holds no index: it may be set aside. A file that could not be read
  // (too long, no permission, an I/O error) is left where it is.
  bool bad_content = false;
};

// The index as stored: nothing for a missing file.
tl::expected<std::optional<std::vector<SessionEntry>>, SessionIndexFailure> read_index(
    const fs::path& path) {
  // A read error (too long, no permission, I/O) is not bad content, so callers leave the file in
  // place instead of setting it aside.
  auto text = platform::read_file_if_exists(path, kIndexCap);
  if (!text) return tl::unexpected(SessionIndexFailure{text.error().message, false});
  // A missing file is not a failure; it gives an empty optional, which callers treat as an empty
  // index.
  if (!*text) return std::optional<std::vector<SessionEntry>>{};
  if (!platform::is_valid_utf8(**text))
    return tl::unexpected(SessionIndexFailure{"not UTF-8 text", true});
  auto entries = parse_session_index(**text);
  if (!entries) return tl::unexpected(SessionIndexFailure{std::move(entries.error()), true});
  return std::optional<std::vector<SessionEntry>>(std::move(*entries));
}

std::string unreadable_index_notice(const fs::path& path, std::string_view why) {
  return fmt::format(
      "the session index {} cannot be read ({}); it is left as it is and not updated: move it "
      "away to start a new index",
      platform::display_path(path), why);
}

// Linear search that returns only the first match. If the file holds duplicate ids, later entries
// are never touched through this.
SessionEntry* session_first_of(std::vector<SessionEntry>& entries, std::string_view id) {
  for (SessionEntry& entry : entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

// Members are written in `kSessionKeys` order, so `parse_session_index` reads back what this
// writes. Only the records path is checked for UTF-8, and the first bad one fails the whole text
// without returning a partial array.
tl::expected<std::string, std::string> write_session_index(
    const std::vector<SessionEntry>& entries) {
  conversation::PrettyJsonWriter out;
  out.begin_array();
  for (const SessionEntry& entry : entries) {
    const std::string& path = entry.records_path;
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
  // The root must be the array. The first bad element stops the walk, so one broken entry rejects
  // every entry.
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
  // An empty folder (a bare records file name) means the current directory, so there is nothing to
  // create and the index path becomes the relative `index.json`.
  if (!records_dir.empty()) (void)platform::create_private_dirs(records_dir);
  fs::path index_path = records_dir / "index.json";
  std::vector<SessionEntry> entries;
  auto stored = read_index(index_path);
  bool warned = false;
  if (stored) {
    if (*stored) entries = std::move(**stored);
  } else if (stored.error().bad_content) {
    (void)platform::set_aside(
        index_path, fmt::format("the session index cannot be read: {}", stored.error().text),
        clock);
  } else {
    platform::notify_user(kSessionStoreLog,
                          unreadable_index_notice(index_path, stored.error().text));
    // Set so that later failed writes on the same unreadable file do not repeat the notice.
    warned = true;
  }
  SessionStore store(std::move(index_path), std::move(entries), clock);
  store.warned_ = warned;
  return store;
}

// The mutex cannot be moved, so the new store gets a fresh one. The clock pointer is copied, so
// the clock must outlive both stores.
SessionStore::SessionStore(SessionStore&& other) noexcept
    : index_path_(std::move(other.index_path_)),
      entries_(std::move(other.entries_)),
      changed_ids_(std::move(other.changed_ids_)),
      clock_(other.clock_),
      warned_(other.warned_) {}

platform::UtcTime SessionStore::now() const {
  // The clock's time is cut to whole nanoseconds, the precision `UtcTime` holds.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->now());
}

// Called only with `mutex_` held, so checking and setting `warned_` cannot race.
void SessionStore::warn_once_locked(std::string_view text) {
  if (warned_) return;
  warned_ = true;
  platform::notify_user(kSessionStoreLog, text);
}

tl::expected<void, std::string> SessionStore::touch(const std::string& id,
                                                    const std::string& display_title,
                                                    const fs::path& records_path,
                                                    const std::string& provider,
                                                    const std::string& model) {
  std::lock_guard lock(mutex_);
  // One time is taken for both stamps, so a new entry has `created_at == last_active_at`.
  const platform::UtcTime time = now();
  return update_locked([&](std::vector<SessionEntry>& entries) {
    SessionEntry entry{id, display_title, records_path, time, time, provider, model};
    // The id is marked before any write succeeds, so a change that cannot be written now is still
    // laid over the file by a later successful write.
    changed_ids_.insert(id);
    if (SessionEntry* old = session_first_of(entries, id)) {
      // `old` comes from the list already merged with the file, so the creation time kept is the
      // one on disk, even when another process created the entry.
      entry.created_at = old->created_at;
      *old = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
    return true;
  });
}

tl::expected<bool, std::string> SessionStore::add_if_recorded(const std::string& id,
                                                              const std::string& display_title,
                                                              const fs::path& records_path,
                                                              const std::string& provider,
                                                              const std::string& model) {
  std::lock_guard lock(mutex_);
  const platform::UtcTime time = now();
  bool added = false;
  auto written = update_locked([&](std::vector<SessionEntry>& entries) {
    // Decided against the merged list: if another process already listed the id, nothing is added.
    // The records file is read here while the file lock is held.
    if (session_first_of(entries, id) != nullptr ||
        !records_hold_a_line(expand_tilde(records_path)))
      return false;
    changed_ids_.insert(id);
    entries.push_back(SessionEntry{id, display_title, records_path, time, time, provider, model});
    added = true;
    return true;
  });
  if (!written) return tl::unexpected(std::move(written.error()));
  return added;
}

// Unlike `touch`, the entry's own times are kept as given, and no time is taken from the clock.
tl::expected<void, std::string> SessionStore::upsert(SessionEntry entry) {
  std::lock_guard lock(mutex_);
  return update_locked([&](std::vector<SessionEntry>& entries) {
    changed_ids_.insert(entry.id);
    if (SessionEntry* old = session_first_of(entries, entry.id)) {
      *old = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
    return true;
  });
}

tl::expected<void, std::string> SessionStore::set_title(const std::string& id,
                                                        const std::string& title) {
  std::lock_guard lock(mutex_);
  const platform::UtcTime time = now();
  return update_locked([&](std::vector<SessionEntry>& entries) {
    SessionEntry* entry = session_first_of(entries, id);
    if (entry == nullptr) return false;
    entry->display_title = title;
    entry->last_active_at = time;
    changed_ids_.insert(id);
    return true;
  });
}

tl::expected<void, std::string> SessionStore::write_index() {
  std::lock_guard lock(mutex_);
  // The change always returns true, so the merged list, including any pending changes that failed
  // to write before, is written back as it is.
  return update_locked([](std::vector<SessionEntry>&) { return true; });
}

tl::expected<void, std::string> SessionStore::update_locked(
    const std::function<bool(std::vector<SessionEntry>&)>& change) {
  // The lock lives in a separate file beside the index, so replacing `index.json` atomically does
  // not drop the lock.
  fs::path lock_path = index_path_;
  lock_path += ".lock";
  auto held = platform::FileLock::acquire(lock_path);
  if (!held) {
    // Without the lock another process may be writing: the change waits in memory for the next
    // write that can take it.
    (void)change(entries_);
    return tl::unexpected(fmt::format("failed to write session index: {}", held.error().message));
  }
  // The file is re-read only after the lock is taken, so nothing another process writes can be
  // lost between this read and the write below.
  auto stored = read_index(index_path_);
  if (!stored && !stored.error().bad_content) {
    (void)change(entries_);
    warn_once_locked(unreadable_index_notice(index_path_, stored.error().text));
    return tl::unexpected(
        fmt::format("failed to write session index: cannot read it: {}", stored.error().text));
  }
  // Bad content is set aside and `entries_` is written as it stands, without a merge, so the new
  // file starts from this process's list.
  if (!stored) {
    (void)platform::set_aside(
        index_path_, fmt::format("the session index cannot be read: {}", stored.error().text),
        *clock_);
  } else if (*stored) {
    // `entries_` is replaced by the merged list even when `change` then declines to write, so
    // memory picks up other processes' sessions anyway.
    entries_ = merge_locked(std::move(**stored));
  }
  // A declined change counts as success and leaves the file untouched.
  if (!change(entries_)) return {};
  auto text = write_session_index(entries_);
  if (!text)
    return tl::unexpected(fmt::format("failed to serialize session index: {}", text.error()));
  // Checked after the text is built and before anything is written. An index that has grown too
  // large stays as it was, and the user is told once.
  if (text->size() > kIndexCap) {
    warn_once_locked(fmt::format(
        "the session index {} would grow past {} MiB, more than can be read back, so it is not "
        "updated: move it away to start a new index (the sessions' records files stay where "
        "they are)",
        platform::display_path(index_path_), kIndexCap / (1024 * 1024)));
    return tl::unexpected(
        fmt::format("failed to write session index: it would be larger than {} MiB",
                    kIndexCap / (1024 * 1024)));
  }
  auto written = platform::write_file_atomic(index_path_, *text);
  if (!written) {
    return tl::unexpected(
        fmt::format("failed to write session index: {}", written.error().message));
  }
  return {};
}

std::vector<SessionEntry> SessionStore::merge_locked(std::vector<SessionEntry> stored) const {
  // What another process wrote since this one loaded stays; our own sessions win. Ids are looked
  // up by hash, so a merge costs time linear in the index.
  std::unordered_map<std::string, std::size_t> first_of;
  first_of.reserve(stored.size() + entries_.size());
  // `try_emplace` keeps the first index of each id, so duplicates later in the file are never
  // targets.
  for (std::size_t i = 0; i < stored.size(); ++i) first_of.try_emplace(stored[i].id, i);
  // Only the first entry of an id is ever changed; a later one of the same id goes back as the
  // file has it, not laid over the first.
  std::unordered_set<std::string_view> laid;
  for (const SessionEntry& entry : entries_) {
    // Skips unchanged entries, whose file version wins, and repeats of an id already laid from
    // `entries_`.
    if (!changed_ids_.contains(entry.id) || !laid.insert(entry.id).second) continue;
    // `stored.size()` is the index the entry will have once pushed, so later lookups of this id
    // find it.
    auto [at, inserted] = first_of.try_emplace(entry.id, stored.size());
    if (inserted) {
      stored.push_back(entry);
    } else {
      stored[at->second] = entry;
    }
  }
  // An entry of this process that the file lost (a file set aside by another process) comes back
  // at the end.
  for (const SessionEntry& entry : entries_) {
    // Example: file [A, B], memory [A', C], changed {A}. The first loop gives [A', B]; here C is
    // absent from the file and is appended, giving [A', B, C].
    if (first_of.try_emplace(entry.id, stored.size()).second) stored.push_back(entry);
  }
  return stored;
}

std::optional<SessionEntry> SessionStore::find_session_entry(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const SessionEntry& entry : entries_) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

std::vector<SessionEntry> SessionStore::sorted_keys() const {
  // The copy is taken under the mutex through `entries()`, and sorting happens on the copy without
  // the lock.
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
  // `parent_path` of a bare file name is empty, which stands for the current directory.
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
  // Example: "notes" is accepted, while "", ".hidden", "../x" and "a/b" are refused. Each refused
  // id would name a file other than `<id>.jsonl` in the records folder.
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
  // Reads in 64 KiB chunks until a line feed turns up. End of file or a read error gives false, so
  // a file holding only a first line cut short counts as holding nothing.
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
  // Example: no session and app folder `/a` gives `/a/records/default.jsonl`.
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
  // The id is always given here, so `"default"` is never used. Without an app folder the path
  // falls back to `cwd/.quorvel/records`, the same folder `session_index_folder` picks in that
  // case.
  if (auto path = records_path_or_default(records_option, id, app_folder)) return *path;
  return cwd / ".quorvel" / "records" / (id + ".jsonl");
}

}  // namespace quorvel::cli
