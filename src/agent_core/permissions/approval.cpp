/*
 * Implements the handler that denies every request, and the session's remembered approvals and
 * denials, each set behind its own mutex.
 */
#include "agent_core/permissions/approval.h"

namespace quorvel::agent_core::permissions {

ApprovalDecision RejectingApprovalHandler::request_approval(ApprovalRequest /*request*/) {
  return ApprovalDecision::Deny;
}

void SessionApprovals::approve(const ApprovalKey& key, Origin origin) {
  // A SingleCall key is dropped here, so it never becomes remembered.
  if (key.source == KeySource::SingleCall) return;
  std::lock_guard lock(approved_mutex_);
  // operator[] first inserts false for a new key. The OR keeps true once the user has approved, so
  // a later Rule approval cannot clear it.
  approved_[key] = approved_[key] || origin == Origin::User;
}

void SessionApprovals::deny(const ApprovalKey& key) {
  if (key.source == KeySource::SingleCall) return;
  std::lock_guard lock(denied_mutex_);
  denied_.insert(key);
}

bool SessionApprovals::is_approved(const ApprovalKey& key) const {
  std::lock_guard lock(approved_mutex_);
  // True for either origin; is_approved_by_user checks which one.
  return approved_.find(key) != approved_.end();
}

bool SessionApprovals::is_approved_by_user(const ApprovalKey& key) const {
  std::lock_guard lock(approved_mutex_);
  auto found = approved_.find(key);
  return found != approved_.end() && found->second;
}

bool SessionApprovals::is_denied(const ApprovalKey& key) const {
  std::lock_guard lock(denied_mutex_);
  return denied_.find(key) != denied_.end();
}

}  // namespace quorvel::agent_core::permissions
