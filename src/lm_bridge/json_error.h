#pragma once

#include <cstddef>
#include <string>

namespace quorvel::lm_bridge {

// An error of the strict reply reader: the reader's message followed by the place where reading
// stopped, e.g. "missing field `choices` at line 1 column 9". Line and column count from 1;
// the column counts bytes of the line.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string display() const;
};

}  // namespace quorvel::lm_bridge
