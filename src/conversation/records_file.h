#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "conversation/message.h"
#include "conversation/record_error.h"
#include "platform/files.h"

namespace quorvel::conversation::records {

// Records files are read whole; this is the cap for one resume.
inline constexpr std::size_t kMaxRecordsFileBytes = std::size_t{1} << 30;

struct RecordsRead {
  std::vector<Message> messages;  // in file order
  // The text did not end with a line feed: the last append was cut short (or the file was edited
  // by hand). The next append puts a line feed first.
  bool missing_final_line_feed = false;
  // An unterminated last line that could not be read is left out rather than failing the whole
  // history; this holds its error display text. `torn_tail_offset` is where that line starts.
  std::optional<std::string> dropped_torn_line;
  std::size_t torn_tail_offset = 0;
};

// The readers' loop of a resume: lines split at LF (a CR before it goes with it), blank lines
// skipped, every other line read with parse_envelope. The first bad line ends the reading with
// its error, led by "line N: " (counted from 1, blank lines included), and no messages — except
// an unterminated last line, which is a torn append.
[[nodiscard]] tl::expected<RecordsRead, RecordError> read_records_text(std::string_view text);

// Reads the records file at `path` as read_records_text does; an unreadable file is an error
// naming it, and so is a bad line ("PATH line N: ..."). A torn last line is logged as a warning.
// Only a regular file is read: a FIFO, a device or a socket holds no records.
[[nodiscard]] tl::expected<RecordsRead, RecordError> read_records_file(
    const std::filesystem::path& path, std::size_t max_bytes = kMaxRecordsFileBytes);

// The bytes one append writes for `message` after a file that currently ends with `last_byte`
// (none for an empty or missing file): its records line and a line feed, with a line feed in
// front when the file's last line was left unterminated.
std::string bytes_to_append(std::optional<char> last_byte, const Message& message);

// Writes what a write cut short left over, to learn why it was cut: the kernel gives a short
// count for a full disk and a file-size limit alike, and the reason only with the next write
// (ENOSPC, or EFBIG with SIGXFSZ ignored). 0 when the rest went in after all.
[[nodiscard]] int write_rest(int fd, std::string_view rest);

// Appends the records line of `message` (version 1 envelope) to `path`, creating it 0600, in one
// write on an O_APPEND descriptor; a torn last line is terminated first, in the same write. A
// write cut short is completed when it can be, else fails with the reason of the next write.
// No lock is taken: a file that other runs may share is appended through agent_core's records
// writer.
[[nodiscard]] tl::expected<void, platform::FileError> append_message(
    const std::filesystem::path& path, const Message& message);

}  // namespace quorvel::conversation::records
