/*
 * Clamps a configured unsigned millisecond count to ten years before the signed cast, so huge
 * values never turn negative.
 */
#include "mcp_client/mcp_server_config.h"

#include <algorithm>

namespace quorvel::mcp_client {

std::chrono::milliseconds saturating_config_millis(std::uint64_t millis) {
  constexpr std::uint64_t kTenYearsMillis = 10ull * 365 * 24 * 60 * 60 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kTenYearsMillis)));
}

}  // namespace quorvel::mcp_client
