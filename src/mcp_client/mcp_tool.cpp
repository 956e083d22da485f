/*
 * Fits the tools of MCP servers into the agent's tool interface and provides the path-argument
 * helpers they use. McpTool::call resolves the server's current name for the tool and renames the
 * arguments to that tool's parameter names. It then checks each path-like argument against the
 * context's allowed folders, calls the server and caps the answer. The approval kind and the
 * affected paths come from the classification helpers, applied to the definition and the
 * annotations. McpAuthTool stores a bearer token on the handle and then cancels the handle's
 * current connection.
 */
#include "mcp_client/mcp_tool.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "agent_core/tools/builtin/bash_foreground.h"
#include "agent_core/tools/path_resolution.h"
#include "conversation/credential_arguments.h"
#include "mcp_client/server_handle.h"
#include "mcp_client/tool_classification.h"
#include "mcp_client/tool_name_resolution.h"
#include "mcp_client/tool_naming.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::mcp_client {
namespace {

// The order here is the order in which path_like_arguments collects values. The order of the
// first-path search is kept separately below.
constexpr std::array<std::string_view, 6> kFirstPathKeys = {"path", "cwd",      "file",
                                                            "dir",  "filepath", "directory"};

// The first-path keys in the order they are tried.
constexpr std::array<std::string_view, 6> kPathKeyOrder = {"path", "file",      "filepath",
                                                           "cwd",  "directory", "dir"};

// Keys the renaming can turn an argument into that name a path, besides the ones above.
constexpr std::array<std::string_view, 3> kRenamedPathKeys = {"file_path", "project_path",
                                                              "file_name"};

}  // namespace

std::string capped_result_text(std::string text) {
  // Text within the bash output budget comes back unchanged, with no marker.
  if (text.size() <= agent_core::bash::kOutputBudget) return text;
  // Only the size of the character-boundary prefix is used, to shrink the string in place. The
  // marker is then appended, so the result can exceed the budget by the marker's length.
  text.resize(platform::cut_utf8(text, agent_core::bash::kOutputBudget).size());
  text += agent_core::bash::kTruncatedMarker;
  text.shrink_to_fit();
  return text;
}

std::optional<std::string> first_path_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  // The keys are tried in kPathKeyOrder, so when both "cwd" and "file" hold strings, "file" wins.
  for (const auto key : kPathKeyOrder) {
    auto found = arguments.find(key);
    // A value that is not a string is skipped, and the next key is tried.
    if (found != arguments.end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

std::vector<agent_core::PathAccess> path_targets_from_arguments(
    std::vector<agent_core::PathAccess> targets, const nlohmann::json& arguments) {
  const bool executes = std::any_of(targets.begin(), targets.end(), [](const auto& target) {
    return target.kind == agent_core::PathAccessKind::Execute;
  });
  // A tool without an execute target keeps its classified targets whatever the arguments say.
  if (!executes) return targets;
  auto path = first_path_argument(arguments);
  if (!path) return targets;
  // Every classified target is replaced by one execute entry on the argument's path.
  return {agent_core::PathAccess{agent_core::PathAccessKind::Execute, std::move(*path)}};
}

std::vector<std::string> path_like_arguments(const nlohmann::json& arguments) {
  std::vector<std::string> paths;
  if (!arguments.is_object()) return paths;
  auto take = [&](std::string_view key) {
    auto found = arguments.find(key);
    if (found != arguments.end() && found->is_string()) paths.push_back(found->get<std::string>());
  };
  // Every matching key is pushed. The same path under two keys therefore appears twice and is
  // checked twice.
  for (const auto key : kFirstPathKeys) take(key);
  for (const auto key : kRenamedPathKeys) take(key);
  return paths;
}

McpTool::McpTool(std::string name, std::string description,
                 std::shared_ptr<const std::string> input_schema, std::string server_tool_name,
                 std::optional<McpToolAnnotations> annotations,
                 std::shared_ptr<ServerHandle> server)
    : ToolHandler(conversation::Tool{std::move(name), std::move(description), nullptr}),
      input_schema_(std::move(input_schema)),
      server_tool_name_(std::move(server_tool_name)),
      annotations_(std::move(annotations)),
      server_(std::move(server)) {}

std::vector<agent_core::PathAccess> McpTool::affected_paths(const nlohmann::json& arguments) const {
  return path_targets_from_arguments(mcp_classify_tool(definition(), annotations_), arguments);
}

std::string McpTool::approval_kind(const nlohmann::json& /*arguments*/) const {
  return mcp_approval_kind(definition(), annotations_);
}

agent_core::permissions::ApprovalKey McpTool::approval_key(
    const nlohmann::json& /*arguments*/) const {
  return agent_core::permissions::ApprovalKey::tool(definition().name);
}

agent_core::ToolOutput McpTool::call(nlohmann::json arguments,
                                     const agent_core::ToolContext& context,
                                     const std::string& /*call_id*/,
                                     const platform::CancelFlag& cancel) const {
  // The handle's current tool names may differ from the registered server_tool_name_. When
  // resolution finds no match, the registered name is used as it is.
  const std::string resolved = resolve_tool_name(server_tool_name_, server_->server_tool_names())
                                   .value_or(server_tool_name_);
  // The renaming uses the parameters listed for the resolved name, so the path check below sees
  // the keys the server will receive.
  const nlohmann::json normalized =
      normalize_tool_arguments(arguments, server_->param_names(resolved));

  // Checked after the renaming, on every argument that names a path, so no alias slips a path
  // past the check.
  if (!mcp_classify_tool(definition(), annotations_).empty()) {
    // The check runs only when classification reports some path access. A tool classified with no
    // targets skips it.
    for (const auto& path : path_like_arguments(normalized)) {
      // The first argument that does not resolve ends the call with an error before the server is
      // contacted.
      if (!agent_core::resolve_tool_path(context, path)) {
        return agent_core::ToolOutput::error(
            fmt::format("path {} is outside allowed directories", path));
      }
    }
  }

  // An internal error may come after the tool acted, so only a reading tool is called again.
  const bool reads = mcp_approval_kind(definition(), annotations_) == agent_core::kApprovalReadFile;
  auto result = server_->call_tool(resolved, normalized, reads, &cancel);
  // A request failure reaches the model as the McpError display text, which is not capped.
  if (!result) return agent_core::ToolOutput::error(result.error().display());
  std::string text = capped_result_text(std::move(result->text));
  // Answer text the server marks as an error is capped just like a success.
  if (result->is_error) return agent_core::ToolOutput::error(std::move(text));
  return agent_core::ToolOutput::success(std::move(text));
}

// The name and the description embed the server's name. The schema requires one string property,
// "token".
McpAuthTool::McpAuthTool(std::shared_ptr<ServerHandle> server)
    : ToolHandler(conversation::Tool{
          fmt::format("mcp__{}__authenticate", server->name()),
          fmt::format("Provide a bearer token for the '{}' MCP server and reconnect.",
                      server->name()),
          nlohmann::json{
              {"type", "object"},
              {"properties",
               {{"token",
                 {{"type", "string"}, {"description", "Bearer token for the MCP server"}}}}},
              {"required", {"token"}}}}),
      server_(std::move(server)) {}

nlohmann::json McpAuthTool::approval_arguments(const nlohmann::json& arguments,
                                               const agent_core::ToolContext& /*context*/) const {
  return conversation::redact_arguments(name(), arguments);
}

agent_core::ToolOutput McpAuthTool::call(nlohmann::json arguments,
                                         const agent_core::ToolContext& /*context*/,
                                         const std::string& /*call_id*/,
                                         const platform::CancelFlag& /*cancel*/) const {
  // A pointer into the arguments defers the copy until the token is known to be a string.
  const nlohmann::json* token = nullptr;
  if (arguments.is_object()) {
    auto found = arguments.find("token");
    if (found != arguments.end() && found->is_string()) token = &*found;
  }
  // A missing token, an argument value that is not an object, or a token that is not a string
  // fails without touching the server.
  if (token == nullptr) return agent_core::ToolOutput::error("Missing required 'token' argument");
  platform::log_info("mcp_client::manager", "Authenticating MCP server '{}'", server_->name());
  // The token is set before the connection is cancelled, so any reconnect that follows finds it
  // already in place.
  server_->set_bearer_token(token->get<std::string>());
  server_->cancel_connection();
  return agent_core::ToolOutput::success("Authentication token set; reconnecting to MCP server.");
}

}  // namespace quorvel::mcp_client
