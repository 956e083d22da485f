#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "conversation/message.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace quorvel::platform {
class Clock;
}

namespace quorvel::agent_core::records {

// What preparing a records file for appending found at its end.
enum class TailRepair {
  None,        // missing, empty, or ending with a line feed
  Terminated,  // a readable unterminated last line: the next append puts its line feed first
  SetAside,    // an unreadable torn fragment moved to the returned side file
};

struct TailCheck {
  TailRepair repair = TailRepair::None;
  std::optional<std::filesystem::path> torn_copy;
};

// Makes a records file safe to append to. An unterminated last line that cannot be read is the
// remnant of an append that was cut short; a line feed after it would make it a bad middle line
// and fail every later resume. Such a fragment is copied to "NAME.torn-<UTC>" (0600) and the file
// is truncated where the fragment begins, and the user is told on standard error. A missing file
// is fine. Runs that share the file may be appending to it meanwhile: an unterminated tail is
// judged again under an exclusive lock on the file, since it may be a line still being written.
[[nodiscard]] tl::expected<TailCheck, platform::FileError> prepare_for_append(
    const std::filesystem::path& path, platform::Clock& clock);

// Appends the version 1 records line of `message` in one write() on an O_APPEND descriptor
// (created 0600), with the credential of a call that carries one redacted. Parent folders are not
// created. Opens the file for this one line; see RecordsWriter for a session's appends.
[[nodiscard]] tl::expected<void, platform::FileError> append_message(
    const std::filesystem::path& path, const conversation::Message& message);

// The records file of one session, kept open from its first append so that a run short of
// descriptors still records what it has done. It is opened again after a failed append and when
// the file was removed meanwhile. Every line is written under a shared lock on the file (other
// runs append beside it); a write cut short (a full disk, a file-size limit) is completed or
// removed at once under an exclusive lock, so no later line follows a fragment. Used by one
// thread at a time.
class RecordsWriter {
 public:
  explicit RecordsWriter(std::filesystem::path path);
  RecordsWriter(RecordsWriter&&) noexcept;
  RecordsWriter& operator=(RecordsWriter&&) noexcept;
  ~RecordsWriter();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  [[nodiscard]] tl::expected<void, platform::FileError> append(
      const conversation::Message& message);

  // Whether the descriptor is open: tests.
  [[nodiscard]] bool is_open() const { return file_.valid(); }

  struct Gate;

 private:
  [[nodiscard]] tl::expected<void, platform::FileError> open_if_needed();
  // After a write of `written` bytes that ended at `end` left `rest` unwritten: completes the
  // line or takes the fragment out again, under an exclusive lock. 0 when the line is whole,
  // else the reason it is not.
  [[nodiscard]] int repair_short_write(off_t end, std::size_t written, std::string_view rest,
                                       bool leading_line_feed);

  std::filesystem::path path_;
  platform::UniqueFd file_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace quorvel::agent_core::records
