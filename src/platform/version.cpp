/*
 * Returns the build's version string, taken from the QUORVEL_VERSION macro.
 */
#include "platform/version.h"

namespace quorvel::platform {

std::string_view version() { return QUORVEL_VERSION; }

}  // namespace quorvel::platform
