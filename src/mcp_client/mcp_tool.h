#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/tools/tool_handler.h"
#include "mcp_client/mcp_client.h"

namespace quorvel::mcp_client {

class ServerHandle;

// One tool of one MCP server in the agent's registry, named "mcp__{server}__{tool}". Its approval
// kind and targets come from its words and hints; its approvals are keyed to the tool itself, so
// "approve all" for one MCP tool approves nothing else. A call resolves the tool's current name on
// the server, renames arguments to the ones its schema knows, checks every path-like argument
// against the allowed folders, and calls the server within the entry's tool time-out. An answer
// the server marks as an error reaches the model as an error.
//
// Its input schema is kept as the compact text the server's listing gave (shared with the server
// handle's tool list): the tree is made only for a request that offers the tool and for a call's
// check when the schema is not compiled yet.
class McpTool final : public agent_core::ToolHandler {
 public:
  // `name` is the qualified name; `input_schema` the compact JSON text of the schema.
  McpTool(std::string name, std::string description,
          std::shared_ptr<const std::string> input_schema, std::string server_tool_name,
          std::optional<McpToolAnnotations> annotations, std::shared_ptr<ServerHandle> server);

  [[nodiscard]] std::string_view parameters_text() const override { return *input_schema_; }

  [[nodiscard]] std::vector<agent_core::PathAccess> affected_paths(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] std::string approval_kind(const nlohmann::json& arguments) const override;
  [[nodiscard]] agent_core::permissions::ApprovalKey approval_key(
      const nlohmann::json& arguments) const override;
  [[nodiscard]] agent_core::ToolOutput call(nlohmann::json arguments,
                                            const agent_core::ToolContext& context,
                                            const std::string& call_id,
                                            const platform::CancelFlag& cancel) const override;

  [[nodiscard]] const std::string& server_tool_name() const { return server_tool_name_; }

 private:
  std::shared_ptr<const std::string> input_schema_;
  std::string server_tool_name_;
  std::optional<McpToolAnnotations> annotations_;
  std::shared_ptr<ServerHandle> server_;
};

// A tool's answer as it is kept: at most as much as the bash tool keeps of a command's output,
// cut at a character boundary and followed by the bash tool's truncation line when longer.
[[nodiscard]] std::string capped_result_text(std::string text);

// The first of "path", "file", "filepath", "cwd", "directory", "dir" that the arguments (an
// object) hold as a string.
[[nodiscard]] std::optional<std::string> first_path_argument(const nlohmann::json& arguments);

// `targets` narrowed to one execute entry on the call's path when they hold an execute entry and
// the arguments name a path; else `targets` unchanged.
[[nodiscard]] std::vector<agent_core::PathAccess> path_targets_from_arguments(
    std::vector<agent_core::PathAccess> targets, const nlohmann::json& arguments);

// Every string argument under a key that names a path, among the keys the argument renaming can
// produce as well: the ones a path check must cover.
[[nodiscard]] std::vector<std::string> path_like_arguments(const nlohmann::json& arguments);

// The tool that takes a bearer token for a server that refused the client and has no sign-in of
// its own: "mcp__{server}__authenticate".
class McpAuthTool final : public agent_core::ToolHandler {
 public:
  explicit McpAuthTool(std::shared_ptr<ServerHandle> server);

  // A policy rule may put the call to the user; the token is not shown then either.
  [[nodiscard]] nlohmann::json approval_arguments(
      const nlohmann::json& arguments, const agent_core::ToolContext& context) const override;

  [[nodiscard]] agent_core::ToolOutput call(nlohmann::json arguments,
                                            const agent_core::ToolContext& context,
                                            const std::string& call_id,
                                            const platform::CancelFlag& cancel) const override;

 private:
  std::shared_ptr<ServerHandle> server_;
};

}  // namespace quorvel::mcp_client
