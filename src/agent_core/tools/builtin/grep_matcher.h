#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace re2 {
class RE2;
}

namespace quorvel::agent_core {

// The pattern in RE2's spelling: named groups written "(?<name>...)" become "(?P<name>...)";
// everything else is passed through for RE2 to accept or refuse.
[[nodiscard]] std::string translate_regex(std::string_view pattern);

// How the lines worth matching are found in a buffer of whole lines.
enum class CandidateScan : std::uint8_t {
  Literal,   // a byte search for the runs one of which every match contains
  Buffer,    // the regex run over the whole buffer, kept from crossing line breaks
  EachLine,  // every line, one by one
};

// Where the scan of one buffer found each literal next, kept from candidate to candidate so a rare
// literal is not searched for again after every hit of a common one. One per thread.
class LiteralCursor {
 private:
  friend class GrepMatcher;
  std::vector<std::size_t> next_;
};

// A grep pattern compiled for searching many lines at once. Each line is matched on its own,
// without its line ending, so a match never spans lines; to get there quickly the buffer is
// first searched as a whole for candidates, and only the lines holding one are matched.
class GrepMatcher {
 public:
  // The regex library's error text when the pattern does not compile.
  [[nodiscard]] static tl::expected<GrepMatcher, std::string> compile(std::string_view pattern);

  GrepMatcher(GrepMatcher&&) noexcept;
  GrepMatcher& operator=(GrepMatcher&&) noexcept;
  ~GrepMatcher();

  // The same matcher compiled again, for another thread: RE2 keeps one cache of its automaton
  // per regex behind a lock, which threads searching side by side would queue for. Null when it
  // cannot be made; sharing this one is then still correct.
  [[nodiscard]] std::unique_ptr<GrepMatcher> copy_for_thread() const;

  // Whether the pattern matches anywhere in `line`, which holds no line break.
  [[nodiscard]] bool matches_line(std::string_view line) const;

  // The quickest exact way of finding candidates in `text`, a buffer of whole lines. Without
  // `literal_pays` (the literal turned out too common in the files searched so far), the regex
  // is run over the buffer where it can be.
  [[nodiscard]] CandidateScan scan_for(std::string_view text, bool literal_pays = true) const;

  // Whether a candidate the buffer regex found is a match of its line, so matches_line can be
  // skipped, when the line did not lose a "\r" before its line break.
  [[nodiscard]] bool buffer_candidates_match() const { return buffer_candidates_match_; }

  // Readies `cursor` for a scan of a new buffer.
  void start_scan(LiteralCursor& cursor) const;

  // A position at or after `from` (a line start) on the first line from there that may match,
  // or npos when no line may. A line without a candidate never matches; one with a candidate
  // still has to pass matches_line. `from` grows from call to call within one buffer.
  [[nodiscard]] std::size_t next_candidate(std::string_view text, std::size_t from,
                                           CandidateScan scan, LiteralCursor& cursor) const;

 private:
  GrepMatcher();

  std::string pattern_;
  std::unique_ptr<re2::RE2> line_regex_;
  // The pattern with "^" and "$" at line breaks and no way to match a line break; absent where
  // it would not find every matching line.
  std::unique_ptr<re2::RE2> buffer_regex_;
  struct Literal {
    std::string text;
    std::size_t rare_offset = 0;  // of its rarest byte, searched for first
  };
  [[nodiscard]] std::size_t find_literal(std::string_view text, std::size_t from,
                                         const Literal& literal) const;

  std::vector<Literal> literals_;
  bool buffer_candidates_match_ = false;
  // A "$" in the pattern: on a buffer with "\r\n" endings the buffer regex would miss a line
  // whose match ends before the "\r" the line loses.
  bool has_dollar_ = false;
};

}  // namespace quorvel::agent_core
