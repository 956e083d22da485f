#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/permissions/approval.h"
#include "agent_core/permissions/call_path_forms.h"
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
  // Whether the name is a configured rule's or a built-in rule's: the two never share answers.
  KeySource source = KeySource::UserRule;

  // Compiles the tool glob, the path glob and the command expression in this order. The first
  // one that fails drops the rule after one warning under the target agent_core::permissions
  // ("invalid tool glob '{}': {}", "invalid path glob '{}': {}", "invalid command regex '{}':
  // {}"). A rule without a name is called "__policy_rule_{}" after its position in its list.
  [[nodiscard]] static std::optional<CompiledRule> compile(const PolicyRule& rule,
                                                           std::size_t position);

  // True when every pattern the rule has matches: the tool glob the tool name, the path glob one
  // of the forms of the "path" argument and the command expression (anywhere in) the "command"
  // argument.
  [[nodiscard]] bool matches(std::string_view tool_name, const CallPathForms& path,
                             std::string_view command) const;

  [[nodiscard]] ApprovalKey key() const { return {source, name}; }
};

}  // namespace quorvel::agent_core::permissions
