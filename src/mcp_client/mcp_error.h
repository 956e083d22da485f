#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::mcp_client {

// The error of the MCP client. Its display is the kind's template around `detail`:
//   Configuration  "MCP configuration error: {}"
//   Transport      "MCP transport error: {}"
//   Initialization "MCP initialization failed: {}"
//   Service        "MCP service error: {}"
// A JSON-RPC error answer keeps its code, so callers can tell a missing method from the rest.
struct McpError {
  enum class Kind : std::uint8_t { Configuration, Transport, Initialization, Service };

  Kind kind = Kind::Service;
  std::string detail;
  // The code of a JSON-RPC error answer.
  std::optional<std::int64_t> rpc_code;
  // The request ran out of time.
  bool timed_out = false;

  [[nodiscard]] std::string display() const;

  [[nodiscard]] static McpError configuration(std::string detail);
  [[nodiscard]] static McpError transport(std::string detail);
  [[nodiscard]] static McpError initialization(std::string detail);
  [[nodiscard]] static McpError service(std::string detail);
  // "request timeout after PT1.5S": the service error of a request that ran out of `limit`.
  [[nodiscard]] static McpError timeout(std::chrono::milliseconds limit);
};

// A duration in the ISO 8601 form the time-out text uses: PT30S, PT2.5S, PT0.001S.
[[nodiscard]] std::string iso8601_duration(std::chrono::milliseconds duration);

// Whether the display text of a request error marks a refusal of the client: it contains "401"
// or "403", or, lower-cased, "unauthorized" or "forbidden".
[[nodiscard]] bool is_auth_error(const std::string& text);

}  // namespace quorvel::mcp_client
