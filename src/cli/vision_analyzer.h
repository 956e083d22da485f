#pragma once

#include <string>
#include <vector>

#include "agent_core/tools/image_analyzer.h"
#include "cli/config_tables.h"

namespace quorvel::cli {

// The image analyzer of a model without vision: the named hosted vision server describes the
// image. The server is looked up only when an image is analysed.
class McpVisionAnalyzer final : public agent_core::ImageAnalyzer {
 public:
  McpVisionAnalyzer(std::vector<McpServerConfig> servers, std::string server_name)
      : servers_(std::move(servers)), server_name_(std::move(server_name)) {}

  [[nodiscard]] tl::expected<std::string, std::string> analyze(
      const std::string& mime_type, const std::string& base64_data,
      const platform::CancelFlag& cancel) override;

 private:
  std::vector<McpServerConfig> servers_;
  std::string server_name_;
};

}  // namespace quorvel::cli
