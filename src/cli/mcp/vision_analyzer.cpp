#include "cli/mcp/vision_analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "mcp_client/tool_name_resolution.h"
#include "mcp_client/tool_naming.h"

namespace quorvel::cli {
namespace {

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The server's own names of its tools, in the order it listed them.
std::vector<std::string> listed_names(const mcp_client::ServerHandle& server) {
  const std::string prefix = mcp_client::qualified_prefix(server.name());
  std::vector<std::string> names;
  for (const auto& tool : server.tool_list()) {
    if (tool.name.starts_with(prefix)) names.push_back(tool.name.substr(prefix.size()));
  }
  return names;
}

}  // namespace

std::optional<std::string> vision_tool_name(const std::vector<std::string>& names) {
  // The request's words are "image", "vision" and "analysis", so the resolution tries them in
  // that order after the exact name.
  return mcp_client::resolve_tool_name("image_analysis", names);
}

tl::expected<std::string, std::string> McpVisionAnalyzer::analyze(
    const std::string& mime_type, const std::string& base64_data,
    const platform::CancelFlag& cancel) {
  auto server = std::find_if(servers_.begin(), servers_.end(),
                             [&](const auto& handle) { return handle->name() == server_name_; });
  if (server == servers_.end()) {
    return tl::unexpected(fmt::format("vision server '{}' not found", server_name_));
  }
  const auto tool = vision_tool_name(listed_names(**server));
  if (!tool) return tl::unexpected(std::string("no vision analysis tool found on MCP server"));

  const auto properties = (*server)->param_names(*tool);
  const bool url_member = has(properties, "image_url") && !has(properties, "image");
  const nlohmann::json arguments = {{url_member ? "image_url" : "image",
                                     fmt::format("data:{};base64,{}", mime_type, base64_data)}};
  // -32602 and -32603 count as a stale tool list too: the tool only reads.
  auto result = (*server)->call_tool(*tool, arguments, true, &cancel);
  if (!result) {
    return tl::unexpected(fmt::format("vision MCP call failed: {}", result.error().display()));
  }
  // An answer the server marks as an error is still what the model should read.
  return std::move(result->text);
}

}  // namespace quorvel::cli
