/*
 * Connects to an MCP server, either as a child process or over streamable HTTP, and runs the
 * initialize handshake. It then lists and calls the server's tools through the JsonRpcPeer that
 * McpClient owns. Both connect paths build a transport and hand it to connect, which starts the
 * peer, sends initialize and then the initialized notification, and only then wraps the peer in a
 * client. list_tools pages through tools/list and feeds each page to ToolListing, which keeps the
 * tools within the limits and counts the rest for one warning per reason.
 */
#include "mcp_client/mcp_client.h"

#include <set>

#include "conversation/outside_json.h"
#include "mcp_client/child_command.h"
#include "mcp_client/json_rpc.h"
#include "mcp_client/stdio_transport.h"
#include "mcp_client/streamable_http_transport.h"
#include "platform/log.h"
#include "platform/version.h"

namespace quorvel::mcp_client {
namespace {

constexpr std::string_view kMcpClientLog = "mcp_client::client";
constexpr std::string_view kProtocolVersion = "2024-11-05";

// A time-out is reported against the caller's limit; an Rpc failure keeps its JSON-RPC code;
// anything else is a service error with the failure's text.
McpError service_failure(const RpcFailure& failure, std::chrono::milliseconds limit) {
  if (failure.kind == RpcFailure::Kind::TimedOut) return McpError::timeout(limit);
  McpError error = McpError::service(failure.display());
  if (failure.kind == RpcFailure::Kind::Rpc) error.rpc_code = failure.code;
  return error;
}

// Absent members and members of another type both give nullopt, so a wrongly typed field from the
// server reads as missing instead of failing.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// The tools of a listing's pages within the limits, and how many were left out for which reason.
class ToolListing {
 public:
  // Takes the kept tools' parts out of `page`, a tools/list result.
  void add_page(nlohmann::json& page) {
    // A page without a tools array adds nothing; list_tools has only checked that the key exists.
    auto list = page.find("tools");
    if (list == page.end() || !list->is_array()) return;
    for (auto& entry : *list) {
      if (!entry.is_object()) continue;
      auto name = entry.find("name");
      // The order of checks decides where a tool is counted: non-object entries are skipped
      // uncounted, and a nameless tool counts as unnamed even past the cap. Once kMaxListedTools
      // are kept, every later named tool is surplus without being read.
      if (name == entry.end() || !name->is_string()) {
        ++unnamed_;
      } else if (tools_.size() == kMaxListedTools) {
        ++surplus_;
      } else if (McpToolInfo tool = take_tool(entry); oversized(tool)) {
        ++oversized_;
      } else if (!within_budget(tool)) {
        ++over_budget_;
      } else {
        tools_.push_back(std::move(tool));
      }
    }
  }

  void warn(std::string_view server) const {
    if (unnamed_ > 0) {
      platform::log_warn(kMcpClientLog, "MCP server '{}' lists tools without a name; {} left out",
                         server, unnamed_);
    }
    if (oversized_ > 0) {
      platform::log_warn(kMcpClientLog,
                         "MCP server '{}' lists tools longer than the limits ({} bytes of name, "
                         "{} of description, {} of input schema); {} left out",
                         server, kMaxToolNameBytes, kMaxToolDescriptionBytes, kMaxToolSchemaBytes,
                         oversized_);
    }
    if (surplus_ > 0) {
      platform::log_warn(kMcpClientLog, "MCP server '{}' lists more than {} tools; {} left out",
                         server, kMaxListedTools, surplus_);
    }
    if (over_budget_ > 0) {
      platform::log_warn(
          kMcpClientLog,
          "MCP server '{}' lists more than {} bytes of tool definitions; {} left out", server,
          kMaxToolDefinitionBytes, over_budget_);
    }
  }

  std::vector<McpToolInfo> take() { return std::move(tools_); }

 private:
  static bool oversized(const McpToolInfo& tool) {
    return tool.name.size() > kMaxToolNameBytes ||
           tool.description.size() > kMaxToolDescriptionBytes ||
           tool.input_schema.size() > kMaxToolSchemaBytes;
  }

  // The input schema's compact text when it is an object: as it was kept while the page was
  // read, or written from a tree.
  static std::optional<std::string> object_schema(const nlohmann::json& entry) {
    // An absent schema, kept text that does not start with '{', or a tree that is not an object
    // all give nullopt, and take_tool then uses {"type":"object"}.
    auto schema = entry.find("inputSchema");
    if (schema == entry.end()) return std::nullopt;
    if (auto text = conversation::kept_text(*schema)) {
      if (!text->starts_with('{')) return std::nullopt;
      return std::string(*text);
    }
    if (!schema->is_object()) return std::nullopt;
    return json_rpc::write(*schema);
  }

  bool within_budget(const McpToolInfo& tool) {
    const std::size_t bytes = tool.name.size() + tool.description.size() + tool.input_schema.size();
    // The test is written as a subtraction so it cannot overflow, since kept_bytes_ never exceeds
    // the budget. A miss does not stop smaller tools: with 10 bytes left, an 11-byte tool is over
    // budget but a later 10-byte tool is kept.
    if (bytes > kMaxToolDefinitionBytes - kept_bytes_) return false;
    kept_bytes_ += bytes;
    return true;
  }

  static McpToolInfo take_tool(nlohmann::json& entry) {
    McpToolInfo tool;
    tool.name = std::move(entry["name"].get_ref<std::string&>());
    tool.description = string_member(entry, "description").value_or("");
    tool.input_schema = object_schema(entry).value_or(R"({"type":"object"})");
    // Annotations are read only from an object; each hint of the wrong type is left absent on its
    // own.
    if (auto hints = entry.find("annotations"); hints != entry.end() && hints->is_object()) {
      tool.annotations = McpToolAnnotations{
          string_member(*hints, "title"),         bool_member(*hints, "readOnlyHint"),
          bool_member(*hints, "destructiveHint"), bool_member(*hints, "idempotentHint"),
          bool_member(*hints, "openWorldHint"),
      };
    }
    return tool;
  }

  std::vector<McpToolInfo> tools_;
  std::size_t unnamed_ = 0;
  std::size_t oversized_ = 0;
  std::size_t surplus_ = 0;
  std::size_t over_budget_ = 0;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

nlohmann::json mcp_client_info() {
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "quorvel"}, {"version", std::string(platform::version())}}}};
}

tl::expected<std::shared_ptr<McpClient>, McpError> McpClient::connect_stdio(
    const std::string& command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, const std::string& server_name,
    const ConnectOptions& options, std::chrono::milliseconds limit,
    const platform::CancelFlag* cancel, const std::filesystem::path& working_directory) {
  auto transport = StdioTransport::launch(
      build_child_command(command, args, env, working_directory), options, server_name);
  if (!transport) return tl::unexpected(McpError::transport(transport.error().message));
  return connect(std::move(*transport), limit, cancel);
}

tl::expected<std::shared_ptr<McpClient>, McpError> McpClient::connect_http(
    const std::string& url, const std::optional<std::string>& token, const ConnectOptions& options,
    std::chrono::milliseconds limit, const platform::CancelFlag* cancel) {
  auto transport = StreamableHttpTransport::create(url, token, options);
  if (!transport) return tl::unexpected(McpError::transport(transport.error().message));
  return connect(std::move(*transport), limit, cancel);
}

tl::expected<std::shared_ptr<McpClient>, McpError> McpClient::connect(
    std::unique_ptr<McpTransport> transport, std::chrono::milliseconds limit,
    const platform::CancelFlag* cancel) {
  // One deadline covers the whole handshake: starting, initialize and the initialized notification
  // share it.
  const platform::Deadline deadline = platform::deadline_after(limit);
  auto peer = std::make_unique<JsonRpcPeer>(std::move(transport));
  // Every failure closes the peer before it is reported, so a half-started session is not left
  // running; a time-out names the limit, and anything else is an initialization error.
  auto failed = [&](const RpcFailure& failure) -> McpError {
    peer->close();
    if (failure.kind == RpcFailure::Kind::TimedOut) return McpError::timeout(limit);
    return McpError::initialization(failure.display());
  };
  if (auto started = peer->start(); !started) return tl::unexpected(failed(started.error()));
  auto answer = peer->request("initialize", mcp_client_info(), deadline, cancel);
  if (!answer) return tl::unexpected(failed(answer.error()));
  if (!answer->is_object()) {
    return tl::unexpected(
        failed(RpcFailure{RpcFailure::Kind::Transport, "the initialize result is not an object"}));
  }
  // The initialized notification is sent only after initialize returned an object; the result is
  // not otherwise read.
  if (auto done = peer->notify("notifications/initialized", nullptr, deadline, cancel); !done) {
    return tl::unexpected(failed(done.error()));
  }
  // Built with new because the constructor is private, where std::make_shared cannot reach it.
  return std::shared_ptr<McpClient>(new McpClient(std::move(peer)));
}

McpClient::~McpClient() {
  peer_->close();
}

tl::expected<std::vector<McpToolInfo>, McpError> McpClient::list_tools(
    std::string_view server_name, std::chrono::milliseconds limit,
    const platform::CancelFlag* cancel) {
  // One deadline spans every page, so the limit bounds the whole listing rather than each request.
  const platform::Deadline deadline = platform::deadline_after(limit);
  ToolListing listing;
  std::set<std::string> seen_cursors;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page == kMaxToolPages) {
      platform::log_warn(kMcpClientLog,
                         "MCP server '{}' is still paging its tools after {} pages; the rest is "
                         "left out",
                         server_name, kMaxToolPages);
      break;
    }
    // The first page is requested without params; later pages send only the cursor.
    nlohmann::json params = nullptr;
    if (cursor) params = {{"cursor", *cursor}};
    auto result = peer_->request("tools/list", params, deadline, cancel);
    // A failure on any page returns the error and drops the pages already read, with no warnings
    // logged.
    if (!result) return tl::unexpected(service_failure(result.error(), limit));
    if (!result->is_object() || !result->contains("tools")) {
      return tl::unexpected(McpError::service("unexpected response to tools/list"));
    }
    listing.add_page(*result);
    // A missing or non-string nextCursor also ends paging.
    auto next = string_member(*result, "nextCursor");
    // A cursor that is empty or comes round again would page for ever.
    if (!next || next->empty() || !seen_cursors.insert(*next).second) break;
    cursor = std::move(next);
  }
  listing.warn(server_name);
  return listing.take();
}

std::string join_call_content(const nlohmann::json& result) {
  std::string text;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return text;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    // A part without a string type reads as an empty type, and like any unknown type it adds
    // nothing.
    const std::string type = string_member(part, "type").value_or("");
    if (type == "text") {
      text += string_member(part, "text").value_or("");
    } else if (type == "image") {
      text += "[image content]";
    } else if (type == "audio") {
      text += "[audio content]";
    } else if (type == "resource") {
      // A resource part whose resource is missing or not an object adds nothing; one without a
      // string text is shown as binary.
      auto resource = part.find("resource");
      if (resource != part.end() && resource->is_object()) {
        if (auto embedded = string_member(*resource, "text")) {
          text += *embedded;
        } else {
          text += "[binary resource]";
        }
      }
    } else if (type == "resource_link") {
      text += "[resource link]";
    }
  }
  return text;
}

tl::expected<McpCallResult, McpError> McpClient::call_tool(const std::string& name,
                                                           const nlohmann::json& arguments,
                                                           std::chrono::milliseconds limit,
                                                           const platform::CancelFlag* cancel) {
  nlohmann::json params = {{"name", name}};
  // Only an object is sent as arguments; an array or null leaves the member out altogether.
  if (arguments.is_object()) params["arguments"] = arguments;
  auto result = peer_->request("tools/call", params, platform::deadline_after(limit), cancel);
  if (!result) return tl::unexpected(service_failure(result.error(), limit));
  if (!result->is_object()) {
    return tl::unexpected(McpError::service("unexpected response to tools/call"));
  }
  McpCallResult out;
  out.text = join_call_content(*result);
  // An isError that is missing or not a boolean counts as false.
  out.is_error = bool_member(*result, "isError").value_or(false);
  return out;
}

}  // namespace quorvel::mcp_client
