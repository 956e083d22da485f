#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent_core::permissions {

// What a matching call gets. Stored in one byte; the order is part of the contract.
enum class PolicyAction : std::uint8_t {
  Allow = 0,
  Deny = 1,
  Prompt = 2,
};

// Whether a rule's decision is remembered by the running policy. Session and Always behave
// alike: nothing outlives the process.
enum class ApprovalScope : std::uint8_t {
  Once = 0,
  Session = 1,
  Always = 2,
};
// The configuration calls the same enumeration by this name.
using PolicyScope = ApprovalScope;

// One permission rule as the configuration gives it. The patterns are kept as written; they are
// compiled (and a rule with a broken one dropped) only when the rules reach a policy.
struct PolicyRule {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> tool = std::nullopt;     // glob over the tool name; absent: any
  std::optional<std::string> path = std::nullopt;     // glob over the "path" argument
  std::optional<std::string> command = std::nullopt;  // regular expression searched in "command"
  PolicyAction action = PolicyAction::Allow;
  ApprovalScope scope = ApprovalScope::Once;

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

// Names as written in the configuration: "allow", "deny", "prompt"; "once", "session",
// "always". from_name compares exactly (case-sensitive, untrimmed).
[[nodiscard]] std::optional<PolicyAction> policy_action_from_name(std::string_view name);
[[nodiscard]] std::optional<ApprovalScope> policy_scope_from_name(std::string_view name);
[[nodiscard]] std::string_view policy_action_name(PolicyAction action);
[[nodiscard]] std::string_view policy_scope_name(ApprovalScope scope);

}  // namespace quorvel::agent_core::permissions
