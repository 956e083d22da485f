#include "agent_core/permissions/permission_policy.h"

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core::permissions {
namespace {

constexpr std::string_view kSensitiveFilesRule = "sensitive-files";

bool is_edit_kind(std::string_view kind) {
  return kind == "write_file" || kind == "edit_file";
}

std::shared_ptr<const std::vector<CompiledRule>> compile_builtin_rules() {
  auto rules = std::make_shared<std::vector<CompiledRule>>();
  std::size_t position = 0;
  for (const PolicyRule& rule : builtin_policy_rules()) {
    if (auto compiled = CompiledRule::compile(rule, position)) {
      compiled->path_by_target = compiled->name == kSensitiveFilesRule;
      rules->push_back(std::move(*compiled));
    }
    ++position;
  }
  return rules;
}

}  // namespace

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

bool PermissionPolicy::plan_mode() const {
  PlanModeFlag flag;
  {
    std::lock_guard lock(handles_mutex_);
    flag = plan_mode_;
  }
  return flag->load(std::memory_order_relaxed);
}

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

RuleDecision PermissionPolicy::evaluate_rules(std::string_view tool_name,
                                              const nlohmann::json& arguments,
                                              const ToolContext& context) {
  return evaluate_rules(tool_name, arguments, &context.working_dir);
}

RuleDecision PermissionPolicy::evaluate_rules(std::string_view tool_name,
                                              const nlohmann::json& arguments,
                                              const std::filesystem::path* working_dir) {
  std::shared_ptr<const RuleList> user_rules;
  {
    std::lock_guard lock(handles_mutex_);
    user_rules = user_rules_;
  }
  const CompiledRule* decider = nullptr;
  for (const RuleList* list : {user_rules.get(), builtin_rules_.get()}) {
    for (const CompiledRule& rule : *list) {
      if (rule.matches(tool_name, arguments, working_dir)) {
        decider = &rule;
        break;
      }
    }
    if (decider != nullptr) {
      break;
    }
  }
  if (decider == nullptr) {
    return {};
  }

  const bool remember = decider->scope != ApprovalScope::Once;
  switch (decider->action) {
    case PolicyAction::Allow:
      if (remember) {
        session_.approve(decider->name);
      }
      return {RuleDecision::Kind::Allow, {}, false};
    case PolicyAction::Deny:
      if (remember) {
        session_.deny(decider->name);
      }
      return {RuleDecision::Kind::Deny, {}, false};
    case PolicyAction::Prompt:
      if (session_.is_approved(decider->name)) {
        return {RuleDecision::Kind::Allow, {}, false};
      }
      if (session_.is_denied(decider->name)) {
        return {RuleDecision::Kind::Deny, {}, false};
      }
      if (mode_ == PermissionMode::BypassPermissions) {
        return {RuleDecision::Kind::Allow, {}, false};
      }
      return {RuleDecision::Kind::Prompt, decider->name, remember};
  }
  return {};
}

bool PermissionPolicy::is_auto_approved(std::string_view kind) const {
  if (kind == "exit_plan_mode") {
    return session_.is_approved(kind);
  }
  if (plan_mode() && (is_edit_kind(kind) || kind == "run_command")) {
    return session_.is_approved(kind);
  }
  if (mode_ == PermissionMode::BypassPermissions) {
    return true;
  }
  if (mode_ == PermissionMode::AcceptEdits && is_edit_kind(kind)) {
    return true;
  }
  if (session_.is_denied(kind)) {
    return false;
  }
  return session_.is_approved(kind);
}

void PermissionPolicy::remember_decision(ApprovalDecision decision, bool remember,
                                         std::string_view key) {
  if (!remember) {
    return;
  }
  if (decision == ApprovalDecision::ApproveAll) {
    session_.approve(key);
  } else if (decision == ApprovalDecision::DenyAll) {
    session_.deny(key);
  }
}

ApprovalDecision request_approval(PermissionPolicy& policy, std::string_view tool_name,
                                  std::string_view key, const nlohmann::json& arguments) {
  ApprovalRequest request(tool_name, key, arguments);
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
