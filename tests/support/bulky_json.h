#pragma once

// Texts for the hostile servers of our own: cheap to write or send, costly to read (many empty
// objects), and gzip for bodies small on the wire and large once decoded.
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::test_support {

// A gzip stream written piece by piece. Each piece ends with a full flush, which resets the
// compressor: the same text compresses to the same bytes every time after the first piece (which
// carries the gzip header), so an endless stream can repeat one piece.
class GzipWriter {
 public:
  GzipWriter() {
    if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() { deflateEnd(&stream_); }

  // The compressed bytes of `text`, ending at a full flush.
  std::string piece(std::string_view text) { return run(text, Z_FULL_FLUSH); }
  // The compressed bytes of `text` and the end of the stream.
  std::string finish(std::string_view text) { return run(text, Z_FINISH); }

 private:
  std::string run(std::string_view text, int flush) {
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    char buffer[1 << 16];
    int status = Z_OK;
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      status = deflate(&stream_, flush);
      out.append(buffer, sizeof buffer - stream_.avail_out);
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    return out;
  }

  z_stream stream_{};
};

inline std::string gzip(std::string_view text) {
  return GzipWriter().finish(text);
}

// "[{},{},...,{}" and what follows: `count` empty objects, then `tail` (which closes the array).
inline std::string empty_objects(std::size_t count, std::string_view tail) {
  std::string text;
  text.reserve(count * 3 + tail.size() + 1);
  text += '[';
  for (std::size_t i = 0; i < count; ++i) text += "{},";
  text += tail;
  return text;
}

}  // namespace quorvel::test_support
