#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/deadline.h"
#include "platform/unique_fd.h"

namespace quorvel::platform {

class CancelFlag;

// One result of reading a stream by lines.
struct LineRead {
  enum class Kind : std::uint8_t {
    Line,       // `text` holds a line
    End,        // the stream has ended; every line has been given
    Error,      // reading failed; `text` holds the system's reason; the reader is finished
    Pending,    // try_next only: nothing whole is buffered and the descriptor has nothing ready
    TimedOut,   // next only: the deadline passed first
    Cancelled,  // next only: the cancel flag was set first
  };
  Kind kind = Kind::End;
  // The line without its "\n" (and a "\r" right before it), decoded lossily: bytes that are not
  // UTF-8 become U+FFFD and reading goes on.
  std::string text;
  // The line was longer than the limit: `text` holds its first bytes (whole characters only) and
  // the rest of it, up to the next "\n", is read and thrown away.
  bool cut = false;
};

// Reads a descriptor (normally a pipe from a child) line by line through a buffer of kChunk
// bytes, holding at most one line's worth in memory however long the line is. The descriptor is
// switched to non-blocking mode. A last line without a "\n" counts as a line.
//
// Movable, so a reader that has given some lines can be handed to another owner (a foreground
// command moved to the background) and go on where it stopped.
class LineReader {
 public:
  static constexpr std::size_t kChunk = 8192;
  static constexpr std::size_t kDefaultMaxLine = 16 * 1024 * 1024;

  LineReader() = default;
  explicit LineReader(UniqueFd fd);

  int fd() const { return fd_.get(); }
  // End or Error has been given.
  bool finished() const { return finished_; }

  // The next line, End or Error if one is ready without waiting, else Pending (poll fd() for
  // POLLIN and ask again).
  [[nodiscard]] LineRead try_next(std::size_t max_line = kDefaultMaxLine);

  // The next line, End or Error, waiting as long as the deadline and `cancel` allow.
  [[nodiscard]] LineRead next(std::size_t max_line = kDefaultMaxLine, const Deadline& deadline = {},
                              const CancelFlag* cancel = nullptr);

 private:
  // Reads once into the buffer: the bytes read (0 at the end of the stream), or -1 with errno.
  long fill();
  LineRead take_line(std::size_t length, std::size_t consumed, std::size_t max_line);

  UniqueFd fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  // Where the search for "\n" goes on, so a long line is scanned once, not once per chunk.
  std::size_t scanned_ = 0;
  bool skipping_ = false;
  bool eof_ = false;
  bool finished_ = false;
};

}  // namespace quorvel::platform
