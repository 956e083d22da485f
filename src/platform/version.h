#pragma once

#include <string_view>

namespace quorvel::platform {

// The program's version as released, for `--version` and the health check.
std::string_view version();

}  // namespace quorvel::platform
