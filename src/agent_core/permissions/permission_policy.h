#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/permissions/approval.h"
#include "agent_core/permissions/compiled_rule.h"
#include "agent_core/permissions/permission_mode.h"
#include "agent_core/permissions/policy_rule.h"

namespace quorvel::agent_core {
struct ToolContext;
}

namespace quorvel::agent_core::permissions {

// The answer of the rules for one call.
struct RuleDecision {
  enum class Kind : std::uint8_t { Allow, Deny, Prompt, NoMatch };
  Kind kind = Kind::NoMatch;
  std::string rule_name;  // Prompt: the deciding rule, which is the approval key
  bool remember = false;  // Prompt: the rule's scope is not Once

  friend bool operator==(const RuleDecision&, const RuleDecision&) = default;
};

// One agent's permission state: the configured rules (tried first), the built-in rules, the
// permission mode, the shared plan-mode flag, the approval handler and the keys the user approved
// or denied for the session. Shared by the agent, its batches and the approval path; nothing of
// it is stored on disk. Replacing the mode means building a new policy.
class PermissionPolicy {
 public:
  using PlanModeFlag = std::shared_ptr<std::atomic<bool>>;

  // Built with no configured rules, the compiled built-in rules, a fresh plan-mode flag that is
  // off and empty session sets.
  PermissionPolicy(PermissionMode mode, std::shared_ptr<ApprovalHandler> handler);
  PermissionPolicy(const PermissionPolicy&) = delete;
  PermissionPolicy& operator=(const PermissionPolicy&) = delete;

  [[nodiscard]] static std::shared_ptr<PermissionPolicy> create(
      PermissionMode mode, std::shared_ptr<ApprovalHandler> handler);
  // With a RejectingApprovalHandler.
  [[nodiscard]] static std::shared_ptr<PermissionPolicy> with_rejecting_handler(
      PermissionMode mode);

  // The agent hands over its own flag, so switching plan mode counts from the next decision.
  void set_plan_mode_flag(PlanModeFlag flag);
  void set_approval_handler(std::shared_ptr<ApprovalHandler> handler);
  [[nodiscard]] std::shared_ptr<ApprovalHandler> approval_handler() const;

  // Compiles the rules in list order, each named after its position in this list when it has no
  // name, and appends those that compile to the configured rules.
  void add_rules(const std::vector<PolicyRule>& rules);

  // The first rule that matches decides, configured rules before built-in ones. Allow and Deny
  // rules with a scope other than Once remember their name as approved / denied. A Prompt rule
  // answers Allow when its name is approved for the session, else Deny when denied, else Allow
  // in bypass_permissions, else Prompt. `working_dir` (when given) lets the built-in
  // sensitive-file rule judge a path by where it really leads as well.
  [[nodiscard]] RuleDecision evaluate_rules(std::string_view tool_name,
                                            const nlohmann::json& arguments,
                                            const std::filesystem::path* working_dir = nullptr);
  // The same, with the working directory of the call's context.
  [[nodiscard]] RuleDecision evaluate_rules(std::string_view tool_name,
                                            const nlohmann::json& arguments,
                                            const ToolContext& context);

  // Whether a call of this approval kind (never "silent") may run without asking when no rule
  // decided it.
  [[nodiscard]] bool is_auto_approved(std::string_view kind) const;

  // After a rule's prompt: with `remember` set, ApproveAll and DenyAll are recorded under `key`.
  void remember_decision(ApprovalDecision decision, bool remember, std::string_view key);

  [[nodiscard]] PermissionMode mode() const { return mode_; }
  [[nodiscard]] bool plan_mode() const;
  [[nodiscard]] const SessionApprovals& session() const { return session_; }
  [[nodiscard]] SessionApprovals& session() { return session_; }

 private:
  using RuleList = std::vector<CompiledRule>;

  PermissionMode mode_;
  std::shared_ptr<const RuleList> builtin_rules_;
  SessionApprovals session_;

  // The configured rules are replaced as a whole, so a decision works on one snapshot; the
  // handles can be swapped by the agent. The lock guards only these pointers.
  mutable std::mutex handles_mutex_;
  std::shared_ptr<const RuleList> user_rules_;
  PlanModeFlag plan_mode_;
  std::shared_ptr<ApprovalHandler> handler_;
};

// The built-in rules, in order: "sensitive-files" (write_file and edit_file on secrets and keys)
// and "git-control" (bash commands that push, reset, rebase or force a checkout or clean).
[[nodiscard]] std::vector<PolicyRule> builtin_policy_rules();

// Puts one call to the policy's approval handler and waits for the answer, holding no lock.
// ApproveAll and DenyAll are remembered under `key` whatever the scope of a prompting rule.
[[nodiscard]] ApprovalDecision request_approval(PermissionPolicy& policy,
                                                std::string_view tool_name, std::string_view key,
                                                const nlohmann::json& arguments);

}  // namespace quorvel::agent_core::permissions
