/*
 * Reads a major.minor version out of a model id and uses it to find a listed lower minor version
 * when an id is missing from a lookup map. parse splits the id into prefix, major digits, minor
 * number and suffix. lookup rebuilds candidate ids from those parts, counting the minor down.
 */
#include "lm_bridge/model_version.h"

#include <charconv>

namespace quorvel::lm_bridge {
namespace {

bool is_version_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::uint32_t> ModelVersion::major_value() const {
  std::uint32_t value = 0;
  const auto* end = major.data() + major.size();
  // A major too long for 32 bits makes from_chars fail, which gives none.
  auto [ptr, ec] = std::from_chars(major.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

namespace model_version {

std::optional<ModelVersion> parse(std::string_view id) {
  // The loop keeps a character on each side of the dot, and the first qualifying dot wins, so
  // "v1.2.3" parses at "1.2".
  for (std::size_t dot = 1; dot + 1 < id.size(); ++dot) {
    if (id[dot] != '.' || !is_version_digit(id[dot - 1]) || !is_version_digit(id[dot + 1])) {
      continue;
    }
    std::size_t major_start = dot - 1;
    while (major_start > 0 && is_version_digit(id[major_start - 1])) {
      --major_start;
    }
    std::size_t minor_end = dot + 1;
    while (minor_end < id.size() && is_version_digit(id[minor_end])) {
      ++minor_end;
    }
    const std::size_t minor_length = minor_end - (dot + 1);
    // A minor of three or more digits gives none at once, without trying later dots.
    if (minor_length > 2) {
      return std::nullopt;
    }
    ModelVersion version;
    version.prefix = id.substr(0, major_start);
    version.major = id.substr(major_start, dot - major_start);
    for (std::size_t i = dot + 1; i < minor_end; ++i) {
      version.minor = version.minor * 10 + static_cast<std::uint32_t>(id[i] - '0');
    }
    version.suffix = id.substr(minor_end);
    return version;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> lookup(std::string_view id, const ModelLookupMap& map) {
  if (auto hit = map.find(id); hit != map.end()) {
    return hit->second;
  }
  const auto version = parse(id);
  if (!version) {
    return std::nullopt;
  }
  std::string candidate;
  // The loop counts down from minor minus 1 to 0. For example, "kimi-k2.7-code" tries
  // "kimi-k2.6-code", then "kimi-k2.5-code", and so on.
  for (std::uint32_t minor = version->minor; minor-- > 0;) {
    candidate.clear();
    candidate.append(version->prefix).append(version->major).append(".");
    candidate.append(std::to_string(minor)).append(version->suffix);
    if (auto hit = map.find(candidate); hit != map.end()) {
      return hit->second;
    }
  }
  return std::nullopt;
}

}  // namespace model_version
}  // namespace quorvel::lm_bridge
