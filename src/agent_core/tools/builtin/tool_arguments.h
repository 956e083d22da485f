#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The argument's text when it is a JSON string; the empty text when it is absent or anything else.
[[nodiscard]] std::string string_argument(const nlohmann::json& arguments, std::string_view key);

// The argument when it is a non-negative JSON integer. A negative number, a number written with a
// fraction or exponent, a string or null counts as absent, so the tool's default applies.
[[nodiscard]] std::optional<std::uint64_t> count_argument(const nlohmann::json& arguments,
                                                          std::string_view key);

// True only for the JSON value true; "true" or 1 do not count.
[[nodiscard]] bool flag_argument(const nlohmann::json& arguments, std::string_view key);

// The one access a path-taking tool declares: the "path" argument's text as written, unresolved.
[[nodiscard]] PathAccess path_argument_access(const nlohmann::json& arguments, PathAccessKind kind);

}  // namespace quorvel::agent_core
