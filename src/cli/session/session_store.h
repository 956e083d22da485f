#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/time_text.h"

namespace quorvel::platform {
class Clock;
}

namespace quorvel::cli {

// One session of the index, in the order its members are written.
struct SessionEntry {
  std::string id;
  std::string display_title;
  // Text, not a path object: that holds each of its parts besides, several times the text, and a
  // run holds every entry of the index twice while it writes the index back.
  std::string records_path;
  platform::UtcTime created_at;
  platform::UtcTime last_active_at;
  std::string provider;
  std::string model;

  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

// The index file's text: a pretty JSON array, every member a string, no line feed at the end.
// Fails when a records path is not UTF-8 text.
[[nodiscard]] tl::expected<std::string, std::string> write_session_index(
    const std::vector<SessionEntry>& entries);

// Reads the index file's text. Any fault rejects the whole text; the error says where.
[[nodiscard]] tl::expected<std::vector<SessionEntry>, std::string> parse_session_index(
    std::string_view text);

// The session index of the records folder, `index.json`. The list in memory is what this process
// loaded plus its own changes. Every operation takes the index's file lock (`index.json.lock`,
// shared with every process using the folder), re-reads the file under it, lays this process's
// changed entries over what another process may have written meanwhile, decides against that
// (whether a session is listed, when it was created) and replaces the file atomically, so two
// processes sharing the folder keep each other's sessions. An index that cannot be parsed is
// moved aside (`index.json.bad-<UTC>`) with a warning; one that cannot be read, or that would
// grow past what can be read back, is left as it is and not written, and the user is told once.
//
// Each operation holds the store's own mutex for its whole length, and the file lock around the
// file work; neither is held across anything but that.
class SessionStore {
 public:
  // Creates the folder (a failure is ignored) and reads the index in it; never fails.
  [[nodiscard]] static SessionStore load(const std::filesystem::path& records_dir);
  [[nodiscard]] static SessionStore load(const std::filesystem::path& records_dir,
                                         platform::Clock& clock);

  SessionStore(SessionStore&& other) noexcept;
  SessionStore& operator=(SessionStore&&) = delete;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore() = default;

  // Records a session after a successful run: a new entry at the end, or the first entry of the
  // same id replaced in place keeping its `created_at`.
  [[nodiscard]] tl::expected<void, std::string> touch(const std::string& id,
                                                      const std::string& display_title,
                                                      const std::filesystem::path& records_path,
                                                      const std::string& provider,
                                                      const std::string& model);
  // Lists a session that has no entry yet once its records file holds a whole line: a session
  // whose runs all failed or were cancelled still has a conversation to resume and export. An
  // entry that exists is left as it is and nothing is written. Gives whether it was added.
  [[nodiscard]] tl::expected<bool, std::string> add_if_recorded(
      const std::string& id, const std::string& display_title,
      const std::filesystem::path& records_path, const std::string& provider,
      const std::string& model);
  [[nodiscard]] tl::expected<void, std::string> upsert(SessionEntry entry);
  // Nothing changes, and nothing is written, for an id without an entry.
  [[nodiscard]] tl::expected<void, std::string> set_title(const std::string& id,
                                                          const std::string& title);
  [[nodiscard]] tl::expected<void, std::string> write_index();

  // The first entry whose id equals `id` byte for byte.
  [[nodiscard]] std::optional<SessionEntry> find_session_entry(std::string_view id) const;
  // Most recently active first; equal times keep their list order.
  [[nodiscard]] std::vector<SessionEntry> sorted_keys() const;
  [[nodiscard]] std::vector<SessionEntry> entries() const;
  [[nodiscard]] const std::filesystem::path& index_path() const { return index_path_; }

 private:
  SessionStore(std::filesystem::path index_path, std::vector<SessionEntry> entries,
               platform::Clock& clock)
      : index_path_(std::move(index_path)), entries_(std::move(entries)), clock_(&clock) {}

  // Under the index's file lock: re-reads the file, lays this process's list over it, runs
  // `change` on the result and writes it when `change` says so. Without the lock or a readable
  // file, `change` runs on the list in memory only and nothing is written.
  tl::expected<void, std::string> update_locked(
      const std::function<bool(std::vector<SessionEntry>&)>& change);
  std::vector<SessionEntry> merge_locked(std::vector<SessionEntry> stored) const;
  void warn_once_locked(std::string_view text);
  platform::UtcTime now() const;

  std::filesystem::path index_path_;
  std::vector<SessionEntry> entries_;
  // Ids this process has written; only these are laid over the file's entries on a write.
  std::set<std::string> changed_ids_;
  platform::Clock* clock_;
  // The user has been told why the index is not updated.
  bool warned_ = false;
  mutable std::mutex mutex_;
};

// Where the index lives: the folder part of the records option (empty for a bare file name,
// meaning the current directory), else `app_folder/records`, else `cwd/.quorvel/records`.
[[nodiscard]] std::filesystem::path session_index_folder(
    const std::optional<std::filesystem::path>& records_option,
    const std::optional<std::filesystem::path>& app_folder, const std::filesystem::path& cwd);

// A session without a records option keeps its conversation in "{id}.jsonl" in the records
// folder: an id that would name another file there or elsewhere (empty, starting with ".",
// holding "/" or a NUL) is refused with the text saying why. With a records option every id
// is fine that the index can hold: one that is not valid UTF-8 is refused either way.
[[nodiscard]] tl::expected<void, std::string> check_session_id(
    const std::optional<std::filesystem::path>& records_option,
    const std::optional<std::string>& session);

// Whether the records file holds at least one whole line (one that ends with a line feed).
[[nodiscard]] bool records_hold_a_line(const std::filesystem::path& records_path);

// `app_folder/records/{session}.jsonl` ("default" without a session), or nothing without an
// application folder.
[[nodiscard]] std::optional<std::filesystem::path> default_records_path(
    const std::optional<std::string>& session,
    const std::optional<std::filesystem::path>& app_folder);

// The records file a run appends to: the records option when given, else the default records
// path of the session; nothing means the run keeps no records.
[[nodiscard]] std::optional<std::filesystem::path> records_path_or_default(
    const std::optional<std::filesystem::path>& records, const std::optional<std::string>& session,
    const std::optional<std::filesystem::path>& app_folder);

// The records file recorded for a session: the records option, else
// `app_folder/records/{id}.jsonl`, else `cwd/.quorvel/records/{id}.jsonl`.
[[nodiscard]] std::filesystem::path session_records_file(
    const std::optional<std::filesystem::path>& records_option, const std::string& id,
    const std::optional<std::filesystem::path>& app_folder, const std::filesystem::path& cwd);

}  // namespace quorvel::cli
