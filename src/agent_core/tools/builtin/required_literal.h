#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent_core {

// Runs of bytes, one of which every match of `pattern` (in RE2's syntax, already accepted by it)
// contains: one run for each branch of an alternation at the top, else just one. Nothing when
// that cannot be told from the pattern: case folding, or a branch of nothing but classes, groups
// and repeated characters. A text without any of the runs cannot match, so a byte search for
// them skips most of a file before the regex runs. Of several runs in a branch, the one whose
// rarest byte is rarest in source code is taken, the longer one on a tie.
[[nodiscard]] std::vector<std::string> required_literals(std::string_view pattern);

// The position in `literal` of its byte that is rarest in source code (the first of equals).
[[nodiscard]] std::size_t rarest_byte_offset(std::string_view literal);

}  // namespace quorvel::agent_core
