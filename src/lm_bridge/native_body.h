#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace quorvel::lm_bridge {

// The native services take an absent member as "not set", so an unset field is left out of the
// body rather than sent as null.
template <typename T>
void put_if_set(nlohmann::json& body, const char* key, const std::optional<T>& value) {
  if (value) body[key] = *value;
}

}  // namespace quorvel::lm_bridge
