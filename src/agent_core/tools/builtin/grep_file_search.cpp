#include "agent_core/tools/builtin/grep_file_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent_core/tools/builtin/regular_file_read.h"
#include "platform/cancel_flag.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quorvel::agent_core {
namespace {

// Files up to this size are searched in one piece; larger ones in pieces of this size, each
// ending at a line break, so memory stays flat however large the file.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kMinBuffer = std::size_t{64} << 10;

// A literal whose candidates fail more often than once in this many bytes searched is not worth
// searching for, once a few have failed.
constexpr std::uint64_t kBytesPerMiss = 256;
constexpr std::uint64_t kMinMisses = 64;

std::size_t count_newlines(const char* data, std::size_t size) {
  std::size_t count = 0;
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  while (i + 16 <= size) {
    // Byte counters would overflow after 255 rounds: fold them into the total before that.
    __m128i counters = _mm_setzero_si128();
    const std::size_t rounds = std::min<std::size_t>((size - i) / 16, 255);
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, newline));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < size; ++i) count += data[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace

struct FileGrep::FileState {
  std::string_view shown_path;
  std::string display;  // made at the first record: most files have none
  std::uint64_t max_records = 0;
  std::uint64_t found = 0;
  std::uint64_t lines_before_block = 0;
};

FileGrep::FileGrep(const GrepMatcher& matcher, const std::atomic<bool>* abandon,
                   const platform::CancelFlag* cancel)
    : matcher_(matcher), abandon_(abandon), cancel_(cancel) {}

bool FileGrep::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  capacity = std::max(capacity, kMinBuffer);
  // Left uninitialised: the read fills what is used.
  buffer_.reset(new (std::nothrow) char[capacity]);
  capacity_ = buffer_ ? capacity : 0;
  return buffer_ != nullptr;
}

bool FileGrep::grow(std::size_t filled) {
  const std::size_t capacity = capacity_ * 2;
  std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
  if (!grown) return false;
  std::memcpy(grown.get(), buffer_.get(), filled);
  buffer_ = std::move(grown);
  capacity_ = capacity;
  return true;
}

bool FileGrep::search(const std::string& path, std::string_view shown_path,
                      std::uint64_t max_records, GrepRecords& out) {
  int fd;
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const platform::UniqueFd file(fd);
  struct stat info {};
  // Only regular files: a FIFO or device would hang or never end.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;

  FileState state;
  state.shown_path = shown_path;
  state.max_records = max_records;
  const std::size_t records_before = out.size();
  // One byte more than the file so the read that finds its end needs no room of its own.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (!reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, kBlockBytes)))) {
    return false;
  }
  std::size_t filled = 0;
  bool ok = true;
  for (;;) {
    if ((abandon_ != nullptr && abandon_->load(std::memory_order_relaxed)) ||
        (cancel_ != nullptr && cancel_->is_set())) {
      ok = false;
      break;
    }
    if (filled == capacity_) {
      const void* last = ::memrchr(buffer_.get(), '\n', filled);
      if (last == nullptr) {
        // One line fills the buffer: a line longer than any text file read whole is not text.
        if (capacity_ >= kMaxTextFileBytes || !grow(filled)) {
          ok = false;
          break;
        }
        continue;
      }
      const std::size_t block = static_cast<const char*>(last) - buffer_.get() + 1;
      if (!search_block({buffer_.get(), block}, false, state, out)) {
        ok = false;
        break;
      }
      filled -= block;
      std::memmove(buffer_.get(), buffer_.get() + block, filled);
      continue;
    }
    const ssize_t n = ::read(fd, buffer_.get() + filled, capacity_ - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) {
      ok = search_block({buffer_.get(), filled}, true, state, out);
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (!ok) out.truncate(records_before);
  // A long line made the buffer grow: give that memory back rather than keep it for small files.
  if (capacity_ > kBlockBytes) {
    buffer_.reset();
    capacity_ = 0;
  }
  return ok;
}

bool FileGrep::search_block(std::string_view block, bool final, FileState& file, GrepRecords& out) {
  if (!platform::is_valid_utf8(block)) return false;
  if (file.found >= file.max_records) return true;
  CandidateScan scan = matcher_.scan_for(block, literal_pays_);
  matcher_.start_scan(cursor_);
  const char* data = block.data();
  // Lines are counted only as far as the last record needs.
  std::size_t counted_to = 0;
  std::uint64_t lines = file.lines_before_block;
  std::size_t from = 0;
  while (from < block.size()) {
    const std::size_t candidate = matcher_.next_candidate(block, from, scan, cursor_);
    if (candidate == std::string_view::npos) break;
    // An empty match after the last line break is not on a line.
    if (candidate == block.size() && block.back() == '\n') break;
    const void* break_before =
        candidate > from ? ::memrchr(data + from, '\n', candidate - from) : nullptr;
    const std::size_t start =
        break_before == nullptr
            ? from
            : static_cast<std::size_t>(static_cast<const char*>(break_before) - data) + 1;
    const void* line_break = std::memchr(data + candidate, '\n', block.size() - candidate);
    const std::size_t end =
        line_break == nullptr
            ? block.size()
            : static_cast<std::size_t>(static_cast<const char*>(line_break) - data);
    std::string_view line = block.substr(start, end - start);
    const bool lost_cr = line_break != nullptr && line.ends_with('\r');
    if (lost_cr) line.remove_suffix(1);
    const bool sure =
        scan == CandidateScan::Buffer && matcher_.buffer_candidates_match() && !lost_cr;
    if (sure || matcher_.matches_line(line)) {
      lines += count_newlines(data + counted_to, start - counted_to);
      counted_to = start;
      if (file.found == 0) file.display = platform::lossy_utf8(file.shown_path);
      out.add(file.display, lines + 1, line);
      if (++file.found >= file.max_records) break;
    } else if (scan == CandidateScan::Literal && literal_pays_ && ++literal_misses_ >= kMinMisses &&
               literal_misses_ * kBytesPerMiss > literal_bytes_ + end) {
      // The literal is too common here for its search to pay: matching every line on its own
      // costs more than running the regex over the whole buffer.
      literal_pays_ = false;
      scan = matcher_.scan_for(block, literal_pays_);
    }
    from = end + 1;
  }
  literal_bytes_ += block.size();
  if (!final) {
    file.lines_before_block = lines + count_newlines(data + counted_to, block.size() - counted_to);
  }
  return true;
}

}  // namespace quorvel::agent_core
