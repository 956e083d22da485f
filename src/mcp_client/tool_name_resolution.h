#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp_client {

// The server's current name for a requested tool: the first candidate equal to it; else, for
// the keywords of the request ("search", "reader", then "image", "vision", "analysis" when it has
// any of these three) in turn, the first candidate holding the keyword (lower-cased); else none.
// An empty candidate list gives the request itself.
[[nodiscard]] std::optional<std::string> resolve_tool_name(
    const std::string& requested, const std::vector<std::string>& candidates);

// The arguments with every top-level key that the tool's schema does not know moved to the
// first alias of the fixed alias table that the schema has and the arguments do not already
// use. Keys are visited in byte order; where two land on one key the later wins. Arguments that
// are not an object, or an empty property list, come back unchanged.
[[nodiscard]] nlohmann::json normalize_tool_arguments(const nlohmann::json& arguments,
                                                      const std::vector<std::string>& properties);

}  // namespace quorvel::mcp_client
