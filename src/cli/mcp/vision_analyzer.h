#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/tools/image_analyzer.h"
#include "mcp_client/server_handle.h"

namespace quorvel::cli {

// The image analyzer of a model without vision: a tool of the MCP server of that name (the
// hosted vision server, or a configured one) describes the image. The server is looked up, and
// its tool chosen, afresh for every image, so a server that connected late is used as it is then.
// A server that is not connected fails the analysis at once; nothing waits for it.
class McpVisionAnalyzer final : public agent_core::ImageAnalyzer {
 public:
  McpVisionAnalyzer(std::vector<std::shared_ptr<mcp_client::ServerHandle>> servers,
                    std::string server_name)
      : servers_(std::move(servers)), server_name_(std::move(server_name)) {}

  [[nodiscard]] tl::expected<std::string, std::string> analyze(
      const std::string& mime_type, const std::string& base64_data,
      const platform::CancelFlag& cancel) override;

 private:
  std::vector<std::shared_ptr<mcp_client::ServerHandle>> servers_;
  std::string server_name_;
};

// The vision tool among a server's own tool names, given in the order the server listed them:
// "image_analysis" itself (the hosted server's tool), else the first name that holds "image",
// else "vision", else "analysis" (in lower case). A server that has listed no tools yet gives
// "image_analysis".
[[nodiscard]] std::optional<std::string> vision_tool_name(const std::vector<std::string>& names);

}  // namespace quorvel::cli
