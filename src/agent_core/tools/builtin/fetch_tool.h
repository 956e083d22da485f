#pragma once

#include <memory>

#include "agent_core/tools/tool_handler.h"
#include "platform/net/resolver.h"

namespace quorvel::agent_core {

// "fetch": one HTTP GET of a URL behind the address guard, its body returned as text.
class FetchTool final : public ToolHandler {
 public:
  // Resolves names through the system's name service.
  FetchTool();
  // Resolves names through `resolver` (tests inject one).
  explicit FetchTool(std::shared_ptr<const platform::net::Resolver> resolver);

  [[nodiscard]] ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& call_id,
                                const platform::CancelFlag& cancel) const override;

 private:
  std::shared_ptr<const platform::net::Resolver> resolver_;
};

}  // namespace quorvel::agent_core
