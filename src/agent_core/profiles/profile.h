#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::agent_core {

// A named persona for an agent, as one YAML file describes it. Members are in the order of the
// file format's keys.
struct Profile {
  std::string name;
  // The parent whose fields this profile inherits; always none once the registry resolved it.
  std::optional<std::string> extends;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::map<std::string, std::string> prompt_variables;
  // Empty restricts nothing.
  std::vector<std::string> allowed_tools;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Reads one profile document. Unknown keys are skipped with their values; a known key given
// twice, a second document, no document at all, or a top level that is neither a mapping nor an
// empty value fails with the reader's message.
[[nodiscard]] tl::expected<Profile, std::string> parse_profile(std::string_view text);

}  // namespace quorvel::agent_core
