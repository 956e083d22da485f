#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::agent_core::permissions {

// The user's answer to one approval request. Stored in one byte; the order is part of the
// contract.
enum class ApprovalDecision : std::uint8_t {
  Approve = 0,     // runs
  ApproveAll = 1,  // runs; the key is approved for the rest of the session
  Deny = 2,        // refused as rejected by the user
  DenyAll = 3,     // refused; the key is denied for the rest of the session
  Cancel = 4,      // the whole batch ends with Interrupted and nothing of it runs
};

// What is put to the user. `key` is the name of the rule that prompted, or the tool's approval
// kind when no rule matched. `arguments` is the handler's own copy.
struct ApprovalRequest {
  std::string tool_name;
  std::string key;
  nlohmann::json arguments;
  // False for a call that every answer covers alone (KeySource::SingleCall): "all" answers
  // count as a plain yes or no, so the prompt need not offer them.
  bool answer_remembered = true;

  ApprovalRequest(std::string_view tool_name, std::string_view key, nlohmann::json arguments)
      : tool_name(tool_name), key(key), arguments(std::move(arguments)) {}
};

// How tool execution asks the user; the front end implements it with a console prompt. A call
// blocks its thread until the user answers and must map every outcome, the end of input
// included, to one of the five answers; it must not throw. Handlers are shared between threads.
// Tool execution asks one request at a time per agent and holds no lock while it waits.
class ApprovalHandler {
 public:
  virtual ~ApprovalHandler() = default;
  [[nodiscard]] virtual ApprovalDecision request_approval(ApprovalRequest request) = 0;
};

// The handler of an agent that has nobody to ask (subagents, and the main agent in
// bypass_permissions): every request is denied at once.
class RejectingApprovalHandler final : public ApprovalHandler {
 public:
  [[nodiscard]] ApprovalDecision request_approval(ApprovalRequest request) override;
};

// What an approval key names. The same text names a different key under each source, so
// answering "always" to a configured rule called "run_command" approves that rule, not every
// command, and a configured rule cannot share the built-in rules' answers by taking their names.
enum class KeySource : std::uint8_t {
  Kind,         // a tool's approval kind, asked about when no rule decided
  BuiltinRule,  // one of the built-in rules
  UserRule,     // a configured rule; configured rules of the same name share their key
  Tool,         // one tool whose approval kind says little about what it does (an MCP tool)
  SingleCall,   // a call whose effect outlives the session (a scheduled job): never remembered
};

// The key under which a decision is asked and remembered. Only `name` is shown to the user.
struct ApprovalKey {
  KeySource source = KeySource::Kind;
  std::string name;

  [[nodiscard]] static ApprovalKey kind(std::string_view name) {
    return {KeySource::Kind, std::string(name)};
  }
  [[nodiscard]] static ApprovalKey tool(std::string_view name) {
    return {KeySource::Tool, std::string(name)};
  }
  [[nodiscard]] static ApprovalKey single_call(std::string_view name) {
    return {KeySource::SingleCall, std::string(name)};
  }
  friend auto operator<=>(const ApprovalKey&, const ApprovalKey&) = default;
  friend bool operator==(const ApprovalKey&, const ApprovalKey&) = default;
};

// Approval keys approved or denied for the rest of the session. The two sets only grow. Each
// has its own lock, held for one lookup or insertion and never across a wait; the two are never
// held together. A key may be in both. An approval records whether the user gave it or an allow
// rule did, because plan mode counts only the user's own answers. A SingleCall key is never
// kept: the answer covered that one call.
class SessionApprovals {
 public:
  enum class Origin : std::uint8_t { User, Rule };

  void approve(const ApprovalKey& key, Origin origin = Origin::User);
  void deny(const ApprovalKey& key);
  [[nodiscard]] bool is_approved(const ApprovalKey& key) const;
  [[nodiscard]] bool is_approved_by_user(const ApprovalKey& key) const;
  [[nodiscard]] bool is_denied(const ApprovalKey& key) const;

 private:
  mutable std::mutex approved_mutex_;
  std::map<ApprovalKey, bool> approved_;  // true once the user approved it
  mutable std::mutex denied_mutex_;
  std::set<ApprovalKey> denied_;
};

}  // namespace quorvel::agent_core::permissions
