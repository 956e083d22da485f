/*
 * Renders a reader error as text, with its place only when one is known.
 */
#include "lm_bridge/json_error.h"

#include <fmt/format.h>

namespace quorvel::lm_bridge {

std::string JsonError::display() const {
  if (line == 0) {
    return message;
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace quorvel::lm_bridge
