/*
 * Splits the bytes of a non-blocking descriptor into lines. try_next works only on what is
 * buffered or ready now: fill reads one chunk at a time and take_line cuts a line out of the
 * buffer. next wraps try_next in a poll loop bounded by a deadline and a cancel flag. start_ marks
 * the first unconsumed byte, scanned_ how far the newline search has gone, and skipping_ discards
 * the tail of an over-long line.
 */
#include "platform/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cancel_flag.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace quorvel::platform {

LineReader::LineReader(UniqueFd fd) : fd_(std::move(fd)) {
  if (fd_.valid()) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    // Non-blocking reads are what let try_next answer Pending instead of stalling.
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  } else {
    // With no descriptor the reader starts finished, so the first call gives End.
    finished_ = true;
  }
}

long LineReader::fill() {
  // Drop what has been given before growing, so the buffer never holds more than the line being
  // read and one chunk.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kChunk);
  ssize_t n;
  do {
    n = ::read(fd_.get(), buffer_.data() + old_size, kChunk);
  } while (n < 0 && errno == EINTR);
  // The resize below may run allocation code that changes errno, and the caller reads errno after
  // fill returns.
  const int saved = errno;
  buffer_.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
  errno = saved;
  return n;
}

LineRead LineReader::take_line(std::size_t length, std::size_t consumed, std::size_t max_line) {
  std::string_view raw(buffer_.data() + start_, length);
  LineRead line{LineRead::Kind::Line, {}, false};
  if (raw.size() > max_line) {
    raw = cut_utf8(raw, max_line);
    line.cut = true;
  }
  // Nearly every line is valid already; checking first spares the character-wise copy.
  line.text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  start_ += consumed;
  scanned_ = start_;
  return line;
}

LineRead LineReader::try_next(std::size_t max_line) {
  if (finished_) return {LineRead::Kind::End, {}, false};
  for (;;) {
    const std::size_t available = buffer_.size() - start_;
    const char* base = buffer_.data();
    const auto* newline =
        static_cast<const char*>(std::memchr(base + scanned_, '\n', buffer_.size() - scanned_));
    if (skipping_) {
      // The rest of a line that was cut: thrown away as it comes.
      if (newline != nullptr) {
        start_ = static_cast<std::size_t>(newline - base) + 1;
        scanned_ = start_;
        skipping_ = false;
        continue;
      }
      start_ = scanned_ = buffer_.size();
    } else if (newline != nullptr) {
      std::size_t length = static_cast<std::size_t>(newline - base) - start_;
      const std::size_t consumed = length + 1;
      // For ab\r\n at start_ 0, length drops from 3 to 2 while consumed stays 4.
      if (length > 0 && base[start_ + length - 1] == '\r') --length;
      return take_line(length, consumed, max_line);
    } else {
      scanned_ = buffer_.size();
      // With max_line 10 and 12 bytes buffered without a newline, the first 10 bytes (fewer if a
      // character would split) go out cut. All 12 are consumed, and skipping_ drops the rest of
      // the line.
      if (available > max_line) {
        skipping_ = true;
        return take_line(available, available, max_line);
      }
    }

    if (eof_) {
      // A final line without a newline is still given, unless it is the tail of a cut line.
      if (!skipping_ && buffer_.size() > start_) {
        return take_line(buffer_.size() - start_, buffer_.size() - start_, max_line);
      }
      finished_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      start_ = scanned_ = 0;
      return {LineRead::Kind::End, {}, false};
    }

    const long n = fill();
    if (n == 0) {
      eof_ = true;
    } else if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {LineRead::Kind::Pending, {}, false};
      finished_ = true;
      return {LineRead::Kind::Error, system_error_text(errno), false};
    }
  }
}

LineRead LineReader::next(std::size_t max_line, const Deadline& deadline,
                          const CancelFlag* cancel) {
  for (;;) {
    LineRead read = try_next(max_line);
    if (read.kind != LineRead::Kind::Pending) return read;
    if (cancel != nullptr && cancel->is_set()) return {LineRead::Kind::Cancelled, {}, false};
    // A zero timeout is taken as the deadline having passed.
    const int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return {LineRead::Kind::TimedOut, {}, false};
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (cancel != nullptr && cancel->wait_fd() >= 0) {
      fds[1].fd = cancel->wait_fd();
      count = 2;
    }
    // An interrupted poll and any readiness both loop back to try_next, which decides what
    // happened.
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
      finished_ = true;
      return {LineRead::Kind::Error, system_error_text(errno), false};
    }
  }
}

}  // namespace quorvel::platform
