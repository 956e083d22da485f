#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::lm_bridge {

// The version read from a model id such as "glm-5.2" or "kimi-k2.7-code". The four views point
// into the parsed id and, in order, make up the whole of it (with "." between major and minor).
struct ModelVersion {
  std::string_view prefix;
  // One or more ASCII digits, of any length; see `major_value`.
  std::string_view major;
  // Read from one or two digits: 0 to 99.
  std::uint32_t minor = 0;
  std::string_view suffix;

  // The major digits as a number, or none when they do not fit 32 bits.
  std::optional<std::uint32_t> major_value() const;
};

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Model id (exact, case-sensitive) to context window in tokens.
using ModelLookupMap =
    std::unordered_map<std::string, std::uint64_t, TransparentStringHash, std::equal_to<>>;

namespace model_version {

// The version at the first full stop that has a digit right before and right after it; none when
// there is no such full stop or its minor run has more than two digits.
std::optional<ModelVersion> parse(std::string_view id);

// The window of `id` itself, else of the nearest lower minor version of the same prefix, major
// and suffix that the map holds.
std::optional<std::uint64_t> lookup(std::string_view id, const ModelLookupMap& map);

}  // namespace model_version
}  // namespace quorvel::lm_bridge
