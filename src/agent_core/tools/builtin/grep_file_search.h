#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent_core/tools/builtin/grep_matcher.h"
#include "agent_core/tools/builtin/grep_records.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core {

// Searches one file after another for the lines a pattern matches. It keeps its read buffer
// from file to file, so one searcher belongs to one thread.
class FileGrep {
 public:
  // Once `abandon` or `cancel` is set (when given), a file being searched is given up between
  // blocks as if it were not text.
  explicit FileGrep(const GrepMatcher& matcher, const std::atomic<bool>* abandon = nullptr,
                    const platform::CancelFlag* cancel = nullptr);

  // Appends to `out` the records of the lines of the file at `path` that match, at most
  // `max_records` of them, shown with `shown_path`. Returns false, having appended nothing, when
  // the file is not a regular file that can be read (links followed) or is not UTF-8 text; the
  // whole file is read to tell, also after the last record it may give.
  bool search(const std::string& path, std::string_view shown_path, std::uint64_t max_records,
              GrepRecords& out);

 private:
  struct FileState;
  bool search_block(std::string_view block, bool final, FileState& file, GrepRecords& out);
  // Room for at least `capacity` bytes, the contents dropped.
  bool reserve(std::size_t capacity);
  // Twice the room, keeping the first `filled` bytes.
  bool grow(std::size_t filled);

  const GrepMatcher& matcher_;
  const std::atomic<bool>* abandon_;
  const platform::CancelFlag* cancel_;
  // Candidates of the literal that were no match, and the bytes searched, over all files.
  std::uint64_t literal_misses_ = 0;
  std::uint64_t literal_bytes_ = 0;
  bool literal_pays_ = true;
  LiteralCursor cursor_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace quorvel::agent_core
