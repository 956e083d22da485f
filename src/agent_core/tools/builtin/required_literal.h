#pragma once

#include <string>
#include <string_view>

namespace quorvel::agent_core {

// The longest run of bytes that every match of `pattern` (in RE2's syntax, already accepted by
// it) contains, or the empty text when no such run can be told from the pattern: alternation at
// the top, case folding, or nothing but classes, groups and repeated characters. A text without
// the run cannot match, so a byte search for it skips most of a file before the regex runs.
[[nodiscard]] std::string required_literal(std::string_view pattern);

}  // namespace quorvel::agent_core
