/*
 * Maps rule actions and scopes to their configuration names and back, through two small tables
 * that one pair of templates searches in order.
 */
#include "agent_core/permissions/policy_rule.h"

#include <array>
#include <utility>

namespace quorvel::agent_core::permissions {
namespace {

// Lookups do not depend on the order of these entries.
constexpr std::array<std::pair<std::string_view, PolicyAction>, 3> kActions{{
    {"allow", PolicyAction::Allow},
    {"deny", PolicyAction::Deny},
    {"prompt", PolicyAction::Prompt},
}};

constexpr std::array<std::pair<std::string_view, ApprovalScope>, 3> kScopes{{
    {"once", ApprovalScope::Once},
    {"session", ApprovalScope::Session},
    {"always", ApprovalScope::Always},
}};

// Compares the whole text exactly, so "Allow" or " allow" gives nullopt.
template <class Value, std::size_t N>
std::optional<Value> find_value(const std::array<std::pair<std::string_view, Value>, N>& table,
                                std::string_view name) {
  for (const auto& [text, value] : table) {
    if (text == name) {
      return value;
    }
  }
  return std::nullopt;
}

// A value outside the table, such as a byte cast to 7, falls back to the first entry, "allow" or
// "once".
template <class Value, std::size_t N>
std::string_view find_name(const std::array<std::pair<std::string_view, Value>, N>& table,
                           Value value) {
  for (const auto& [text, entry] : table) {
    if (entry == value) {
      return text;
    }
  }
  return table.front().first;
}

}  // namespace

std::optional<PolicyAction> policy_action_from_name(std::string_view name) {
  return find_value(kActions, name);
}

std::optional<ApprovalScope> policy_scope_from_name(std::string_view name) {
  return find_value(kScopes, name);
}

std::string_view policy_action_name(PolicyAction action) {
  return find_name(kActions, action);
}

std::string_view policy_scope_name(ApprovalScope scope) {
  return find_name(kScopes, scope);
}

}  // namespace quorvel::agent_core::permissions
