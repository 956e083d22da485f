#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel::cli {

// Far deeper than any configuration file, and far shallower than the depth at which the TOML
// reader, or the teardown of the tree it built, runs out of stack.
inline constexpr std::size_t kMaxTomlNesting = 128;

// The line (from 1) on which `text` first nests deeper than kMaxTomlNesting levels; nothing when
// it never does. Every key of a table header or a dotted key is a level, as is every array
// (and the table an array of tables adds); an inline table's keys count like any others. The
// text is only scanned, in one pass, so that a file too deep is refused before it is parsed;
// text that is not valid TOML is measured as far as it goes and left to the parser to refuse.
[[nodiscard]] std::optional<std::size_t> line_nested_too_deep(std::string_view text);

}  // namespace quorvel::cli
