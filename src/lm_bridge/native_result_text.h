#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::lm_bridge::zai_tools {

// The text the model gets from a web-search reply: an optional intent line, then one block per
// result, or "No search results returned." when there is none. Never fails.
[[nodiscard]] std::string format_search_result(const nlohmann::json& reply);

// The text the model gets from a page-reader reply: title, URL, description and content, or
// "No content returned." when that leaves nothing but white space. Never fails.
[[nodiscard]] std::string format_reader_result(const nlohmann::json& reply);

}  // namespace quorvel::lm_bridge::zai_tools
