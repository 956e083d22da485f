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
  ApprovalKey key;        // Prompt: the deciding rule's key; its name is the rule's name
  bool remember = false;  // Prompt: the rule's scope is not Once

  friend bool operator==(const RuleDecision&, const RuleDecision&) = default;
};

// What tool execution does with one valid call of a registered tool.
struct CallDecision {
  enum class Kind : std::uint8_t { Admit, Refuse, Ask };
  Kind kind = Kind::Admit;
  ApprovalKey key;        // Ask: the key the call is put to the user under
  bool remember = false;  // Ask: a rule with a scope other than Once prompted

  friend bool operator==(const CallDecision&, const CallDecision&) = default;
};

// Whether plan mode puts calls of this approval kind to the user: the kinds that write or run
// ("write_file", "edit_file", "run_command"). In plan mode such a call runs only when the user
// said so: no allow rule and no mode admits it by itself, and with nobody to ask it is refused.
[[nodiscard]] bool held_in_plan_mode(std::string_view approval_kind);

// One agent's permission state: the configured rules (tried first), the built-in rules, the
// permission mode, the shared plan-mode flag, the approval handler and the keys the user approved
// or denied for the session. Shared by the agent, its batches and the approval path; nothing of
// it is stored on disk. The mode can be changed in place between runs; rules, handler and the
// session's answers stay.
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
  // rules with a scope other than Once remember their key as approved / denied. A Prompt rule
  // answers Allow when its key is approved for the session, else Deny when denied, else Allow
  // in bypass_permissions, else Prompt. A path glob is tried against every form of the "path"
  // argument (CallPathForms); without `working_dir` only against the text as given.
  [[nodiscard]] RuleDecision evaluate_rules(std::string_view tool_name,
                                            const nlohmann::json& arguments,
                                            const std::filesystem::path* working_dir = nullptr);

  // Whether a call of this approval kind (never "silent") may run without asking when no rule
  // decided it. The mode and plan-mode rules go by the kind; the session's answers are looked up
  // by `key`, which is the kind's own key unless the tool keys its approvals to itself.
  [[nodiscard]] bool is_auto_approved(std::string_view kind) const;
  [[nodiscard]] bool is_auto_approved(std::string_view kind, const ApprovalKey& key) const;

  // The whole decision for one call: the rules, then the approval kind under the mode. In plan
  // mode a call of a held kind (held_in_plan_mode) that no rule denies is put to the user unless
  // the user's own "always" answer covers it: to the deciding prompt rule, or to the kind when
  // an allow rule or no rule matched. An allow rule or bypass_permissions alone admits nothing
  // there.
  [[nodiscard]] CallDecision decide_call(std::string_view tool_name, std::string_view kind,
                                         const nlohmann::json& arguments,
                                         const std::filesystem::path* working_dir = nullptr);
  // The same, with the working directory of the call's context.
  [[nodiscard]] CallDecision decide_call(std::string_view tool_name, std::string_view kind,
                                         const nlohmann::json& arguments,
                                         const ToolContext& context);
  // The same for a tool that asks and remembers under a key of its own (ToolHandler::approval_key)
  // where no rule decided. A SingleCall key is asked about at every call that the rules and the
  // mode leave open: no answer the user gave before, to any prompt, covers it, and a prompting
  // rule asks under its name as a SingleCall key, so the answer is not kept either.
  [[nodiscard]] CallDecision decide_call(std::string_view tool_name, std::string_view kind,
                                         const ApprovalKey& key, const nlohmann::json& arguments,
                                         const std::filesystem::path* working_dir);
  [[nodiscard]] CallDecision decide_call(std::string_view tool_name, std::string_view kind,
                                         const ApprovalKey& key, const nlohmann::json& arguments,
                                         const ToolContext& context);

  // After a rule's prompt: with `remember` set, ApproveAll and DenyAll are recorded under `key`.
  void remember_decision(ApprovalDecision decision, bool remember, const ApprovalKey& key);

  [[nodiscard]] PermissionMode mode() const { return mode_.load(); }
  void set_mode(PermissionMode mode) { mode_.store(mode); }
  [[nodiscard]] bool plan_mode() const;
  [[nodiscard]] const SessionApprovals& session() const { return session_; }
  [[nodiscard]] SessionApprovals& session() { return session_; }

 private:
  using RuleList = std::vector<CompiledRule>;

  // The first rule that matches the call, configured rules first; null when none does. The
  // snapshot keeps the configured rules alive while the caller looks at the rule.
  [[nodiscard]] const CompiledRule* first_match(std::string_view tool_name,
                                                const nlohmann::json& arguments,
                                                const std::filesystem::path* working_dir,
                                                std::shared_ptr<const RuleList>& snapshot) const;
  [[nodiscard]] RuleDecision apply_rule(const CompiledRule* rule);
  [[nodiscard]] CallDecision decide_in_plan_mode(const CompiledRule* rule, const ApprovalKey& key);
  // Whether the mode alone lets a call of this kind run without asking.
  [[nodiscard]] bool mode_admits(std::string_view kind) const;
  [[nodiscard]] CallDecision decide_single_call(const CompiledRule* rule, std::string_view kind,
                                                const ApprovalKey& key);

  std::atomic<PermissionMode> mode_;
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

// Puts one call to the policy's approval handler, showing the key's name, and waits for the
// answer, holding no lock. ApproveAll and DenyAll are remembered under `key` whatever the scope
// of a prompting rule.
[[nodiscard]] ApprovalDecision request_approval(PermissionPolicy& policy,
                                                std::string_view tool_name, const ApprovalKey& key,
                                                const nlohmann::json& arguments);

}  // namespace quorvel::agent_core::permissions
