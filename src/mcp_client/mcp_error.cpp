/*
 * Builds each kind of McpError, turns an error into its user-facing text, writes durations for the
 * time-out text, and looks for a refusal in a request's error text. Only timeout() sets timed_out,
 * and no factory here sets rpc_code.
 */
#include "mcp_client/mcp_error.h"

#include <fmt/format.h>

#include "lm_bridge/http_head_lines.h"

namespace quorvel::mcp_client {

std::string McpError::display() const {
  switch (kind) {
    case Kind::Configuration:
      return fmt::format("MCP configuration error: {}", detail);
    case Kind::Transport:
      return fmt::format("MCP transport error: {}", detail);
    case Kind::Initialization:
      return fmt::format("MCP initialization failed: {}", detail);
    // Service breaks out to the return below, so any kind value outside the enum also reads as a
    // service error.
    case Kind::Service:
      break;
  }
  return fmt::format("MCP service error: {}", detail);
}

McpError McpError::configuration(std::string detail) {
  return {Kind::Configuration, std::move(detail), std::nullopt, false};
}
McpError McpError::transport(std::string detail) {
  return {Kind::Transport, std::move(detail), std::nullopt, false};
}
McpError McpError::initialization(std::string detail) {
  return {Kind::Initialization, std::move(detail), std::nullopt, false};
}
McpError McpError::service(std::string detail) {
  return {Kind::Service, std::move(detail), std::nullopt, false};
}
McpError McpError::timeout(std::chrono::milliseconds limit) {
  return {Kind::Service, fmt::format("request timeout after {}", iso8601_duration(limit)),
          std::nullopt, true};
}

std::string iso8601_duration(std::chrono::milliseconds duration) {
  // A negative duration counts as zero, which gives PT0S.
  const auto millis = duration.count() < 0 ? 0 : duration.count();
  const auto seconds = millis / 1000;
  auto fraction = millis % 1000;
  if (fraction == 0) return fmt::format("PT{}S", seconds);
  // The fraction is padded to three digits and its trailing zeros are dropped: 1500 ms gives
  // "500", then "5", so PT1.5S, while 1001 ms gives PT1.001S.
  std::string digits = fmt::format("{:03}", fraction);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("PT{}.{}S", seconds, digits);
}

bool is_auth_error(const std::string& text) {
  // This is a plain substring search, so "401" or "403" anywhere in the text counts.
  if (text.find("401") != std::string::npos || text.find("403") != std::string::npos) return true;
  // Only ASCII words are looked for, so lower-casing the ASCII letters is enough.
  const std::string lower = lm_bridge::lower_ascii(text);
  return lower.find("unauthorized") != std::string::npos ||
         lower.find("forbidden") != std::string::npos;
}

}  // namespace quorvel::mcp_client
