#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent_core/tools/tool_handler.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {

inline constexpr std::size_t kSearchBodyCap = 2'097'152;
inline constexpr std::string_view kSearchPlaceholder = "{query}";

// The search template with every "{query}" replaced, left to right, by the form-encoded query.
[[nodiscard]] std::string search_request_url(std::string_view search_template,
                                             std::string_view query);

// One call of the web_search tool: the native search client of the context when there is one,
// else a GET of the context's search URL template.
[[nodiscard]] ToolOutput run_web_search(const nlohmann::json& arguments, const ToolContext& context,
                                        const platform::CancelFlag& cancel);

}  // namespace quorvel::agent_core
