#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "mcp_client/connect_options.h"
#include "mcp_client/json_rpc_peer.h"
#include "mcp_client/mcp_error.h"
#include "mcp_client/mcp_transport.h"

namespace quorvel::mcp_client {

// The MCP standard's hints about a tool, each absent unless the server sent it.
struct McpToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;

  friend bool operator==(const McpToolAnnotations&, const McpToolAnnotations&) = default;
};

// One tool as the server listed it.
struct McpToolInfo {
  std::string name;
  // Empty when the server sent none.
  std::string description;
  // The compact JSON text of an object: the tree is made only where the schema is sent or a call
  // checked against it.
  std::string input_schema;
  std::optional<McpToolAnnotations> annotations;
};

// A tool's answer: its content joined into one text, and whether the server marked it an error.
struct McpCallResult {
  std::string text;
  bool is_error = false;
};

// The parameters of the initialize request: protocol version "2024-11-05", no capabilities,
// client "quorvel" of the program's version.
[[nodiscard]] nlohmann::json mcp_client_info();

// Pages of tools/list read at most for one listing: a server that keeps paging is cut off.
inline constexpr std::size_t kMaxToolPages = 100;

// Tools of one server that a listing keeps; the rest is left out. Every tool is announced to the
// model with every request, so a listing must not grow without end.
inline constexpr std::size_t kMaxListedTools = 1000;
// A listed tool is left out when its name, its description or its input schema (as compact JSON
// text) is longer than this, in bytes.
inline constexpr std::size_t kMaxToolNameBytes = 128;
inline constexpr std::size_t kMaxToolDescriptionBytes = 16 * 1024;
inline constexpr std::size_t kMaxToolSchemaBytes = 256 * 1024;
// The tools of one server that a listing keeps hold at most this much text (names, descriptions
// and input schemas); the tools past it are left out.
inline constexpr std::size_t kMaxToolDefinitionBytes = std::size_t{64} << 20;

// One running MCP session: the initialize handshake is done. Shared between the server's
// supervisor and the calls that use it; its operations may run at once. Every wait is bounded by
// the caller's limit and watches the caller's cancel flag; a limit that runs out gives the
// service error "request timeout after {limit}".
class McpClient {
 public:
  // Starts the local server (in `working_directory` when given) and runs the handshake. A
  // program that cannot be started is a transport error; a failed handshake an initialization
  // error.
  [[nodiscard]] static tl::expected<std::shared_ptr<McpClient>, McpError> connect_stdio(
      const std::string& command, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, const std::string& server_name,
      const ConnectOptions& options, std::chrono::milliseconds limit,
      const platform::CancelFlag* cancel, const std::filesystem::path& working_directory = {});

  // Opens a streamable-HTTP session with `url`; a token, when it is not empty, is sent as the
  // bearer of every request.
  [[nodiscard]] static tl::expected<std::shared_ptr<McpClient>, McpError> connect_http(
      const std::string& url, const std::optional<std::string>& token,
      const ConnectOptions& options, std::chrono::milliseconds limit,
      const platform::CancelFlag* cancel);

  // The handshake over a transport made elsewhere.
  [[nodiscard]] static tl::expected<std::shared_ptr<McpClient>, McpError> connect(
      std::unique_ptr<McpTransport> transport, std::chrono::milliseconds limit,
      const platform::CancelFlag* cancel);

  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  ~McpClient();

  // Every tool of the server, page after page. Paging stops at a page without a next cursor, with
  // an empty or an already seen one, or after kMaxToolPages pages. Nothing partial on failure.
  // Left out are tools without a name, tools over a size limit, tools past the
  // kMaxListedTools-th and tools past kMaxToolDefinitionBytes of text, each case with one warning
  // that names `server_name` and the count.
  [[nodiscard]] tl::expected<std::vector<McpToolInfo>, McpError> list_tools(
      std::string_view server_name, std::chrono::milliseconds limit,
      const platform::CancelFlag* cancel);

  // Calls a tool. Arguments that are not a JSON object are not sent.
  [[nodiscard]] tl::expected<McpCallResult, McpError> call_tool(const std::string& name,
                                                                const nlohmann::json& arguments,
                                                                std::chrono::milliseconds limit,
                                                                const platform::CancelFlag* cancel);

  [[nodiscard]] bool is_closed() const { return peer_->is_closed(); }
  [[nodiscard]] const platform::CancelFlag& closed_signal() const { return peer_->closed_signal(); }
  // Why the session was ended over what the server did (too many requests); none otherwise.
  [[nodiscard]] std::optional<std::string> fault() const { return peer_->fault(); }
  // Ends the session and the server side of it.
  void close() { peer_->close(); }

 private:
  explicit McpClient(std::unique_ptr<JsonRpcPeer> peer) : peer_(std::move(peer)) {}

  std::unique_ptr<JsonRpcPeer> peer_;
};

// The text of a tools/call result's content: text parts as they are, "[image content]",
// "[audio content]", an embedded resource's text or "[binary resource]", "[resource link]",
// with nothing between the parts.
[[nodiscard]] std::string join_call_content(const nlohmann::json& result);

}  // namespace quorvel::mcp_client
