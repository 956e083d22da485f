#pragma once

#include <string>
#include <tl/expected.hpp>

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core {

// Describes an image in words for a model that cannot take image parts; the front end implements
// it over the hosted vision service. Shared between concurrent calls, so implementations must be
// safe to use from several threads at once.
class ImageAnalyzer {
 public:
  virtual ~ImageAnalyzer() = default;

  // Gives the analysis of one image (its MIME type and the standard Base64 text of its bytes), or
  // an error text for the model (no vision server, not connected, no analysis tool, a failed
  // call). Blocks until the answer is there; once `cancel` is set the answer is no longer wanted
  // and the call should end soon.
  [[nodiscard]] virtual tl::expected<std::string, std::string> analyze(
      const std::string& mime_type, const std::string& base64_data,
      const platform::CancelFlag& cancel) = 0;
};

}  // namespace quorvel::agent_core
