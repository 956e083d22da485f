/*
 * Analyses an image through a named vision server by searching the configured servers for that
 * name on each call. Every call returns an error, telling apart a name that is not configured from
 * one that is configured but not connected.
 */
#include "cli/vision_analyzer.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::cli {

tl::expected<std::string, std::string> McpVisionAnalyzer::analyze(const std::string&,
                                                                  const std::string&,
                                                                  const platform::CancelFlag&) {
  const bool listed = std::any_of(servers_.begin(), servers_.end(),
                                  [&](const auto& server) { return server.name == server_name_; });
  if (!listed) return tl::unexpected(fmt::format("vision server '{}' not found", server_name_));
  // This build carries the configured servers but does not start them yet.
  return tl::unexpected(fmt::format("vision server '{}' is not connected", server_name_));
}

}  // namespace quorvel::cli
