/*
 * Decides whether one tool call runs, is refused or goes to the user. It combines the first
 * matching policy rule, the permission mode, the shared plan-mode flag and the answers remembered
 * in the session. decide_call finds the rule through first_match and hands SingleCall keys to
 * decide_single_call and held kinds in plan mode to decide_in_plan_mode. Every other call goes
 * through apply_rule and then the mode and session lookup. The configured rules, the flag and the
 * handler are pointers swapped under handles_mutex_; a decision copies them out and then works
 * without the lock.
 */
#include "agent_core/permissions/permission_policy.h"

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core::permissions {
namespace {

constexpr std::string_view kSensitiveFilesRule = "sensitive-files";

bool is_edit_kind(std::string_view kind) {
  return kind == kApprovalWriteFile || kind == "edit_file";
}

// Returns an empty view when the arguments are not an object, the key is absent or its value is
// not a string, so a numeric "path" counts as no path. The view points into `arguments` and is
// valid only while they live unchanged.
std::string_view argument_text(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A built-in rule that fails to compile is skipped but still advances position. Every kept rule is
// marked BuiltinRule, so its remembered answers never mix with those of a configured rule of the
// same name.
std::shared_ptr<const std::vector<CompiledRule>> compile_builtin_rules() {
  auto rules = std::make_shared<std::vector<CompiledRule>>();
  std::size_t position = 0;
  for (const PolicyRule& rule : builtin_policy_rules()) {
    if (auto compiled = CompiledRule::compile(rule, position)) {
      compiled->source = KeySource::BuiltinRule;
      rules->push_back(std::move(*compiled));
    }
    ++position;
  }
  return rules;
}

}  // namespace

bool held_in_plan_mode(std::string_view approval_kind) {
  return is_edit_kind(approval_kind) || approval_kind == kApprovalRunCommand;
}

// Both rules prompt with Session scope, so their prompts carry remember set. git-control has no
// path glob and searches the command, so "cd repo && git push" matches as well.
std::vector<PolicyRule> builtin_policy_rules() {
  return {
      PolicyRule{.name = std::string(kSensitiveFilesRule),
                 .tool = "{write_file,edit_file}",
                 .path = "**/{.env*,.ssh/**,*.key,*.pem,.git/config,.git-credentials,id_*}",
                 .command = std::nullopt,
                 .action = PolicyAction::Prompt,
                 .scope = ApprovalScope::Session},
      PolicyRule{.name = "git-control",
                 .tool = "bash",
                 .path = std::nullopt,
                 .command = R"(git\s+(push|reset|rebase|checkout\s+-f|clean\s+-f))",
                 .action = PolicyAction::Prompt,
                 .scope = ApprovalScope::Session},
  };
}

// A null handler becomes a RejectingApprovalHandler, so handler_ is never null and
// request_approval calls through it unchecked.
PermissionPolicy::PermissionPolicy(PermissionMode mode, std::shared_ptr<ApprovalHandler> handler)
    : mode_(mode),
      builtin_rules_(compile_builtin_rules()),
      user_rules_(std::make_shared<const RuleList>()),
      plan_mode_(std::make_shared<std::atomic<bool>>(false)),
      handler_(handler ? std::move(handler) : std::make_shared<RejectingApprovalHandler>()) {}

std::shared_ptr<PermissionPolicy> PermissionPolicy::create(
    PermissionMode mode, std::shared_ptr<ApprovalHandler> handler) {
  return std::make_shared<PermissionPolicy>(mode, std::move(handler));
}

std::shared_ptr<PermissionPolicy> PermissionPolicy::with_rejecting_handler(PermissionMode mode) {
  return create(mode, std::make_shared<RejectingApprovalHandler>());
}

// A null flag is replaced by a fresh flag that is off, so plan_mode never dereferences null.
void PermissionPolicy::set_plan_mode_flag(PlanModeFlag flag) {
  if (!flag) {
    flag = std::make_shared<std::atomic<bool>>(false);
  }
  std::lock_guard lock(handles_mutex_);
  plan_mode_ = std::move(flag);
}

void PermissionPolicy::set_approval_handler(std::shared_ptr<ApprovalHandler> handler) {
  if (!handler) {
    handler = std::make_shared<RejectingApprovalHandler>();
  }
  std::lock_guard lock(handles_mutex_);
  handler_ = std::move(handler);
}

std::shared_ptr<ApprovalHandler> PermissionPolicy::approval_handler() const {
  std::lock_guard lock(handles_mutex_);
  return handler_;
}

// Only the pointer copy is taken under the lock; the atomic is read outside it with relaxed
// ordering.
bool PermissionPolicy::plan_mode() const {
  PlanModeFlag flag;
  {
    std::lock_guard lock(handles_mutex_);
    flag = plan_mode_;
  }
  return flag->load(std::memory_order_relaxed);
}

// Compiles outside the lock, then copies the current list, appends and swaps the pointer, so a
// reader holding an older snapshot keeps an unchanged list. Positions restart at 0 on each call,
// so two batches can both produce an unnamed "__policy_rule_0", and the two share one key.
void PermissionPolicy::add_rules(const std::vector<PolicyRule>& rules) {
  RuleList compiled;
  for (std::size_t position = 0; position < rules.size(); ++position) {
    if (auto rule = CompiledRule::compile(rules[position], position)) {
      compiled.push_back(std::move(*rule));
    }
  }
  std::lock_guard lock(handles_mutex_);
  auto next = std::make_shared<RuleList>(*user_rules_);
  next->insert(next->end(), std::make_move_iterator(compiled.begin()),
               std::make_move_iterator(compiled.end()));
  user_rules_ = std::move(next);
}

// Configured rules are tried in insertion order, then the built-in ones, and the first match wins,
// so a configured rule matching a write to a secret overrides sensitive-files. The result points
// into the snapshot or builtin_rules_ and stays valid while the caller holds the snapshot.
const CompiledRule* PermissionPolicy::first_match(std::string_view tool_name,
                                                  const nlohmann::json& arguments,
                                                  const std::filesystem::path* working_dir,
                                                  std::shared_ptr<const RuleList>& snapshot) const {
  {
    std::lock_guard lock(handles_mutex_);
    snapshot = user_rules_;
  }
  const CallPathForms path(argument_text(arguments, "path"), working_dir);
  const std::string_view command = argument_text(arguments, "command");
  for (const RuleList* list : {snapshot.get(), builtin_rules_.get()}) {
    for (const CompiledRule& rule : *list) {
      if (rule.matches(tool_name, path, command)) return &rule;
    }
  }
  return nullptr;
}

// Null means no match and gives NoMatch. Allow and Deny rules with a scope other than Once write
// the rule's key to the session as a side effect. A Prompt rule checks the session's approval
// first, then its denial, then bypass_permissions, and only then prompts, with remember taken from
// the scope.
RuleDecision PermissionPolicy::apply_rule(const CompiledRule* rule) {
  if (rule == nullptr) return {};
  const bool remember = rule->scope != ApprovalScope::Once;
  const ApprovalKey key = rule->key();
  switch (rule->action) {
    case PolicyAction::Allow:
      if (remember) session_.approve(key, SessionApprovals::Origin::Rule);
      return {RuleDecision::Kind::Allow, {}, false};
    case PolicyAction::Deny:
      if (remember) session_.deny(key);
      return {RuleDecision::Kind::Deny, {}, false};
    case PolicyAction::Prompt:
      if (session_.is_approved(key)) return {RuleDecision::Kind::Allow, {}, false};
      if (session_.is_denied(key)) return {RuleDecision::Kind::Deny, {}, false};
      if (mode() == PermissionMode::BypassPermissions)
        return {RuleDecision::Kind::Allow, {}, false};
      return {RuleDecision::Kind::Prompt, key, remember};
  }
  return {};
}

RuleDecision PermissionPolicy::evaluate_rules(std::string_view tool_name,
                                              const nlohmann::json& arguments,
                                              const std::filesystem::path* working_dir) {
  std::shared_ptr<const RuleList> snapshot;
  return apply_rule(first_match(tool_name, arguments, working_dir, snapshot));
}

bool PermissionPolicy::is_auto_approved(std::string_view kind) const {
  return is_auto_approved(kind, ApprovalKey::kind(kind));
}

// The order matters. exit_plan_mode is never admitted by the mode. In plan mode a held kind needs
// a remembered approval even under bypass_permissions. Otherwise the mode admits before the
// session is consulted, so a recorded denial does not stop a call under bypass_permissions. Last,
// a denial beats an approval.
bool PermissionPolicy::is_auto_approved(std::string_view kind, const ApprovalKey& key) const {
  if (kind == kApprovalExitPlanMode) return session_.is_approved(key);
  if (plan_mode() && held_in_plan_mode(kind)) return session_.is_approved(key);
  if (mode_admits(kind)) return true;
  if (session_.is_denied(key)) return false;
  return session_.is_approved(key);
}

// For example, run_command under accept_edits is not admitted, and the default mode admits
// nothing.
bool PermissionPolicy::mode_admits(std::string_view kind) const {
  const PermissionMode current = mode();
  return current == PermissionMode::BypassPermissions ||
         (current == PermissionMode::AcceptEdits && is_edit_kind(kind));
}

// Every Ask here carries remember false, and the session is touched only through apply_rule, for a
// Deny rule or an Allow rule that plan mode does not hold.
CallDecision PermissionPolicy::decide_single_call(const CompiledRule* rule, std::string_view kind,
                                                  const ApprovalKey& key) {
  const bool held = plan_mode() && held_in_plan_mode(kind);
  if (rule != nullptr) {
    // Rules are the configuration's word, not a remembered answer: they apply as to any call of
    // the kind, except that plan mode still asks where an allow rule would admit.
    if (rule->action == PolicyAction::Deny || (rule->action == PolicyAction::Allow && !held)) {
      // apply_rule is called for its session side effect; for these two actions its kind is fixed,
      // Allow giving Admit and Deny giving Refuse.
      return apply_rule(rule).kind == RuleDecision::Kind::Allow
                 ? CallDecision{CallDecision::Kind::Admit, {}, false}
                 : CallDecision{CallDecision::Kind::Refuse, {}, false};
    }
    // The session's answers for the rule's key are ignored. The question goes out under a
    // SingleCall key named after the rule, so request_approval marks the answer as not remembered.
    if (rule->action == PolicyAction::Prompt) {
      if (!held && mode() == PermissionMode::BypassPermissions) {
        return {CallDecision::Kind::Admit, {}, false};
      }
      return {CallDecision::Kind::Ask, ApprovalKey::single_call(rule->name), false};
    }
  }
  // Reached with no rule, or with an Allow rule while plan mode holds the kind. For example,
  // write_file in plan mode under bypass_permissions is asked.
  if (!held && mode_admits(kind)) return {CallDecision::Kind::Admit, {}, false};
  return {CallDecision::Kind::Ask, key, false};
}

// Only answers the user gave count here (is_approved_by_user), so neither bypass_permissions nor
// an Allow rule admits a held call. A Deny rule refuses and, unless its scope is Once, records the
// denial.
CallDecision PermissionPolicy::decide_in_plan_mode(const CompiledRule* rule,
                                                   const ApprovalKey& kind_key) {
  if (rule != nullptr && rule->action != PolicyAction::Allow) {
    const bool remember = rule->scope != ApprovalScope::Once;
    const ApprovalKey key = rule->key();
    if (rule->action == PolicyAction::Deny) {
      if (remember) session_.deny(key);
      return {CallDecision::Kind::Refuse, {}, false};
    }
    if (session_.is_approved_by_user(key)) return {CallDecision::Kind::Admit, {}, false};
    if (session_.is_denied(key)) return {CallDecision::Kind::Refuse, {}, false};
    return {CallDecision::Kind::Ask, key, remember};
  }
  // An allow rule speaks for the configuration, not for the user: the kind is asked about.
  if (session_.is_approved_by_user(kind_key)) return {CallDecision::Kind::Admit, {}, false};
  return {CallDecision::Kind::Ask, kind_key, false};
}

CallDecision PermissionPolicy::decide_call(std::string_view tool_name, std::string_view kind,
                                           const nlohmann::json& arguments,
                                           const ToolContext& context) {
  return decide_call(tool_name, kind, ApprovalKey::kind(kind), arguments, &context.working_dir);
}

CallDecision PermissionPolicy::decide_call(std::string_view tool_name, std::string_view kind,
                                           const nlohmann::json& arguments,
                                           const std::filesystem::path* working_dir) {
  return decide_call(tool_name, kind, ApprovalKey::kind(kind), arguments, working_dir);
}

CallDecision PermissionPolicy::decide_call(std::string_view tool_name, std::string_view kind,
                                           const ApprovalKey& key, const nlohmann::json& arguments,
                                           const ToolContext& context) {
  return decide_call(tool_name, kind, key, arguments, &context.working_dir);
}

// The SingleCall test comes before the plan-mode test, so decide_single_call applies plan mode
// itself. The snapshot filled in here keeps the matched rule alive through the whole decision.
CallDecision PermissionPolicy::decide_call(std::string_view tool_name, std::string_view kind,
                                           const ApprovalKey& key, const nlohmann::json& arguments,
                                           const std::filesystem::path* working_dir) {
  std::shared_ptr<const RuleList> snapshot;
  const CompiledRule* rule = first_match(tool_name, arguments, working_dir, snapshot);
  if (key.source == KeySource::SingleCall) return decide_single_call(rule, kind, key);
  if (plan_mode() && held_in_plan_mode(kind)) return decide_in_plan_mode(rule, key);

  const RuleDecision decided = apply_rule(rule);
  switch (decided.kind) {
    case RuleDecision::Kind::Allow:
      return {CallDecision::Kind::Admit, {}, false};
    case RuleDecision::Kind::Deny:
      return {CallDecision::Kind::Refuse, {}, false};
    case RuleDecision::Kind::Prompt:
      return {CallDecision::Kind::Ask, decided.key, decided.remember};
    case RuleDecision::Kind::NoMatch:
      break;
  }
  // "silent" is admitted without consulting the mode or the session, even in plan mode, because it
  // is not a held kind.
  if (kind == kApprovalSilent || is_auto_approved(kind, key)) {
    return {CallDecision::Kind::Admit, {}, false};
  }
  return {CallDecision::Kind::Ask, key, false};
}

void PermissionPolicy::remember_decision(ApprovalDecision decision, bool remember,
                                         const ApprovalKey& key) {
  if (!remember) return;
  if (decision == ApprovalDecision::ApproveAll) {
    session_.approve(key);
  } else if (decision == ApprovalDecision::DenyAll) {
    session_.deny(key);
  }
}

// The handler pointer is copied out, so the wait runs without the policy's lock and survives a
// handler swap. ApproveAll and DenyAll are recorded even under a SingleCall key, which
// decide_single_call never looks up.
ApprovalDecision request_approval(PermissionPolicy& policy, std::string_view tool_name,
                                  const ApprovalKey& key, const nlohmann::json& arguments) {
  ApprovalRequest request(tool_name, key.name, arguments);
  request.answer_remembered = key.source != KeySource::SingleCall;
  std::shared_ptr<ApprovalHandler> handler = policy.approval_handler();
  ApprovalDecision decision = handler->request_approval(std::move(request));
  if (decision == ApprovalDecision::ApproveAll) {
    policy.session().approve(key);
  } else if (decision == ApprovalDecision::DenyAll) {
    policy.session().deny(key);
  }
  return decision;
}

}  // namespace quorvel::agent_core::permissions
