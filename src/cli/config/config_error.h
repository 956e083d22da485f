#pragma once

#include <string>

namespace quorvel::cli {

// Why one configuration file could not be used. The message names the file, a key or a
// position, never a value: values may be keys or tokens.
struct ConfigError {
  std::string message;
};

}  // namespace quorvel::cli
