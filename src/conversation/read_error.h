#pragma once

#include <cstddef>
#include <string>

namespace quorvel::conversation {

// Why a stored JSON text was rejected, and where: `line` counts from 1, `column` counts the bytes
// of that line up to and including the offending one (0 before the first byte).
struct ReadError {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;

  // "{description} at line {line} column {column}".
  std::string text() const;
};

}  // namespace quorvel::conversation
