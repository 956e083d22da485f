#pragma once

#include <memory>

#include "agent_core/tools/web_clients.h"
#include "lm_bridge/native_tools_client.h"

namespace quorvel::agent_core {

// The page reader over the provider's reader service: asks for markdown and renders the reply.
class ZaiReader final : public WebReaderClient {
 public:
  explicit ZaiReader(std::shared_ptr<const lm_bridge::ZaiToolsClient> client)
      : client_(std::move(client)) {}

  [[nodiscard]] tl::expected<std::string, std::string> read(
      const std::string& url, const platform::CancelFlag& cancel) const override;

 private:
  std::shared_ptr<const lm_bridge::ZaiToolsClient> client_;
};

// The web search over the provider's search service, with the client's defaults.
class ZaiSearch final : public WebSearchClient {
 public:
  explicit ZaiSearch(std::shared_ptr<const lm_bridge::ZaiToolsClient> client)
      : client_(std::move(client)) {}

  [[nodiscard]] tl::expected<std::string, std::string> search(
      const std::string& query, const platform::CancelFlag& cancel) const override;

 private:
  std::shared_ptr<const lm_bridge::ZaiToolsClient> client_;
};

}  // namespace quorvel::agent_core
