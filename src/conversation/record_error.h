#pragma once

#include <string>

namespace quorvel::conversation {

// A stored record that could not be read or written. The agent loop carries the same text as its
// configuration error, which displays as "Configuration error: {text}".
struct RecordError {
  std::string text;

  std::string display() const { return "Configuration error: " + text; }
};

}  // namespace quorvel::conversation
