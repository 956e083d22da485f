#pragma once

#include <string>
#include <vector>

namespace quorvel::cli {

// A failure that ends the main routine: printed by the top-level error report, status 1.
struct MainError {
  std::string message;
  // Outermost first.
  std::vector<std::string> causes;
};

}  // namespace quorvel::cli
