#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/permissions/policy_rule.h"
#include "platform/glob_pattern.h"

namespace re2 {
class RE2;
}

namespace quorvel::agent_core::permissions {

// A policy rule ready for matching.
struct CompiledRule {
  std::string name;
  std::optional<platform::GlobPattern> tool_glob;
  std::optional<platform::GlobPattern> path_glob;
  std::shared_ptr<const re2::RE2> command_regex;
  PolicyAction action = PolicyAction::Allow;
  ApprovalScope scope = ApprovalScope::Once;
  // Match the path glob against where the "path" argument really leads as well, so a link with
  // an innocent name cannot hide a sensitive file. Only ever adds matches.
  bool path_by_target = false;

  // Compiles the tool glob, the path glob and the command expression in this order. The first
  // one that fails drops the rule after one warning under the target agent_core::permissions
  // ("invalid tool glob '{}': {}", "invalid path glob '{}': {}", "invalid command regex '{}':
  // {}"). A rule without a name is called "__policy_rule_{}" after its position in its list.
  [[nodiscard]] static std::optional<CompiledRule> compile(const PolicyRule& rule,
                                                           std::size_t position);

  // True when every pattern the rule has matches: the tool glob the tool name, the path glob the
  // "path" argument and the command expression (anywhere in) the "command" argument. An argument
  // that is missing or not a string counts as the empty text; "\" in a path reads as "/".
  // `working_dir` is what relative paths join for `path_by_target`; without one only the text is
  // matched.
  [[nodiscard]] bool matches(std::string_view tool_name, const nlohmann::json& arguments,
                             const std::filesystem::path* working_dir) const;
};

}  // namespace quorvel::agent_core::permissions
