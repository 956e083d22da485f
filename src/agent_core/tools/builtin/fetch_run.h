#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent_core/tools/tool_handler.h"
#include "platform/cancel_flag.h"
#include "platform/net/resolver.h"

namespace quorvel::agent_core {

inline constexpr std::string_view kWebUserAgent = "quorvel/0.1";
inline constexpr std::size_t kFetchBodyCap = 5'242'880;
inline constexpr std::uint64_t kDefaultWebTimeoutSeconds = 30;
inline constexpr int kFetchRedirectLimit = 10;

// A final reply of the fetch tool.
struct FetchedPage {
  std::string content_type;
  std::string body;
  std::uint16_t status = 0;
};

// GETs `url`, following up to 10 redirects itself. Before every request the host is resolved
// once through `resolver`, every address is checked against the address guard, and the
// connection is pinned to exactly the checked addresses; no proxy is taken from the environment.
// Gives the final reply or the failure text the model sees. `timeout_seconds` bounds each
// request; zero times out at once.
[[nodiscard]] tl::expected<FetchedPage, std::string> fetch_url(
    std::string_view url, std::uint64_t timeout_seconds, std::string_view user_agent,
    std::size_t body_cap, const platform::net::Resolver& resolver,
    const platform::CancelFlag* cancel);

// One call of the fetch tool: the arguments "url" and "timeout" to the tool's result.
[[nodiscard]] ToolOutput run_fetch(const nlohmann::json& arguments,
                                   const platform::net::Resolver& resolver,
                                   const platform::CancelFlag& cancel);

}  // namespace quorvel::agent_core
