#pragma once

#include <vector>

#include "agent_core/profiles/profile.h"

namespace quorvel::agent_core {

// "default", "explore" and "coder", in that order.
[[nodiscard]] std::vector<Profile> builtin_profiles();

}  // namespace quorvel::agent_core
