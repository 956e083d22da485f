#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::platform {
class CancelFlag;
}

// The JSON-RPC 2.0 messages that an MCP peer exchanges: reading what arrives, writing what goes.
namespace quorvel::mcp_client::json_rpc {

// Messages from a peer may nest this deep, no deeper.
inline constexpr std::size_t kMaxDepth = 128;

// JSON-RPC's own error codes that the client sends or tells apart.
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// Why a peer's text was not read.
struct ParseFailure {
  enum class Kind : std::uint8_t { Invalid, TooDeep, TooManyValues, Stopped };
  Kind kind = Kind::Invalid;
  // "message is not valid JSON", "message nested too deeply", "message holds more than 1048576
  // values" or "reading stopped".
  std::string text;
};

// One JSON text from a peer: invalid UTF-8 replaced, objects and arrays nested more than
// kMaxDepth levels refused, and so is a text of more than conversation::kMaxStoredNodes values,
// before its tree grows past them. Reading gives up soon after `stop` is set. The input schemas
// of a tools/list result ("result", "tools", each tool's "inputSchema") are kept as their text
// (conversation::kept_text), not as trees.
[[nodiscard]] tl::expected<nlohmann::json, ParseFailure> parse(
    std::string_view text, const platform::CancelFlag* stop = nullptr);

// A JSON text for the wire: compact, and invalid UTF-8 replaced rather than thrown over.
[[nodiscard]] std::string write(const nlohmann::json& message);

// What a message from the peer is.
struct Incoming {
  enum class Kind : std::uint8_t { Request, Notification, Result, Error, Invalid };
  Kind kind = Kind::Invalid;
  nlohmann::json id;            // Request, Result, Error
  std::string method;           // Request, Notification
  nlohmann::json params;        // Request, Notification (null when absent)
  nlohmann::json result;        // Result
  std::int64_t error_code = 0;  // Error
  std::string error_message;    // Error
};

[[nodiscard]] Incoming classify(const nlohmann::json& message);

// The messages of one JSON text: a batch gives its elements, anything else itself.
[[nodiscard]] std::vector<nlohmann::json> unbatch(nlohmann::json value);

[[nodiscard]] nlohmann::json request(std::int64_t id, std::string_view method,
                                     const nlohmann::json& params);
// A notification carries no id; `params` is left out when null.
[[nodiscard]] nlohmann::json notification(std::string_view method, const nlohmann::json& params);
[[nodiscard]] nlohmann::json result(const nlohmann::json& id, nlohmann::json value);
[[nodiscard]] nlohmann::json error(const nlohmann::json& id, std::int64_t code,
                                   std::string_view message);

// Whether a message we send is a notification (no id, a method).
[[nodiscard]] bool is_notification(const nlohmann::json& message);

}  // namespace quorvel::mcp_client::json_rpc
