#include "conversation/read_error.h"

#include <fmt/format.h>

namespace quorvel::conversation {

std::string ReadError::text() const {
  return fmt::format("{} at line {} column {}", description, line, column);
}

}  // namespace quorvel::conversation
