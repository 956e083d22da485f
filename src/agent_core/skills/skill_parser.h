#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent_core/agent_loop/agent_error.h"

namespace quorvel::agent_core::skills {

// One loaded skill: a reusable prompt under a name.
struct Skill {
  std::string name;  // never empty
  std::string prompt;

  friend bool operator==(const Skill&, const Skill&) = default;
};

// Reads a skill file: an optional front matter between two "---" markers at the start, then the
// prompt. The front matter is one YAML 1.2 mapping whose `name` names the skill (the fallback
// name otherwise); `description`, `type` and `when_to_use` must be texts and
// `disable_model_invocation` a plain true or false, though nothing uses them. Failures are
// configuration errors: "skill frontmatter is missing closing ---", "skill YAML frontmatter: {}"
// and "skill is missing a name".
[[nodiscard]] tl::expected<Skill, AgentError> parse_skill(
    std::optional<std::string_view> fallback_name, std::string_view content);

}  // namespace quorvel::agent_core::skills
