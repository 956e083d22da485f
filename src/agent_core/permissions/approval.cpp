#include "agent_core/permissions/approval.h"

namespace quorvel::agent_core::permissions {

ApprovalDecision RejectingApprovalHandler::request_approval(ApprovalRequest /*request*/) {
  return ApprovalDecision::Deny;
}

void SessionApprovals::approve(std::string_view key) {
  std::lock_guard lock(approved_mutex_);
  approved_.emplace(key);
}

void SessionApprovals::deny(std::string_view key) {
  std::lock_guard lock(denied_mutex_);
  denied_.emplace(key);
}

bool SessionApprovals::is_approved(std::string_view key) const {
  std::lock_guard lock(approved_mutex_);
  return approved_.find(key) != approved_.end();
}

bool SessionApprovals::is_denied(std::string_view key) const {
  std::lock_guard lock(denied_mutex_);
  return denied_.find(key) != denied_.end();
}

}  // namespace quorvel::agent_core::permissions
