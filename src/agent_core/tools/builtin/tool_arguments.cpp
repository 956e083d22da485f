/*
 * Reads typed values out of a tool's JSON arguments through argument_member. A non-object
 * arguments value or a missing key reads as absent. A value of the wrong type gives the reader's
 * default instead of an error.
 */
#include "agent_core/tools/builtin/tool_arguments.h"

namespace quorvel::agent_core {
namespace {

const nlohmann::json* argument_member(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

std::string string_argument(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = argument_member(arguments, key);
  // A number or null under the key gives an empty string, the same as no key.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Only non-negative integers count; 2.5, -1 and "3" all give nothing.
std::optional<std::uint64_t> count_argument(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = argument_member(arguments, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Values built in code rather than parsed hold non-negative integers as signed numbers.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

bool flag_argument(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = argument_member(arguments, key);
  // Only a JSON true counts; "true", 1 or a missing key all read as false.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

PathAccess path_argument_access(const nlohmann::json& arguments, PathAccessKind kind) {
  // The path always comes from the "path" key, so an absent one becomes an empty path.
  return PathAccess{kind, string_argument(arguments, "path")};
}

}  // namespace quorvel::agent_core
