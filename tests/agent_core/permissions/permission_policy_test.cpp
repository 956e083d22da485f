/*
 * Tests the permission policy that decides whether a tool call runs, is put to the user, or is
 * refused. A decision combines the permission mode, a shared plan-mode flag read at each decision,
 * configured rules, the built-in `git-control` and `sensitive-files` rules, and session sets of
 * approved and denied keys. Keys are kept apart by source: kind, user rule, built-in rule, or
 * single call. `decide_call` returns the outcome together with the key and a remember flag.
 * `request_approval` asks the handler and records "all" answers, and `remember_decision` stores an
 * answer under a key. The path rules resolve links and relative spellings against an optional
 * working directory.
 */
#include "agent_core/permissions/permission_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/log.h"

namespace quorvel::agent_core::permissions {
namespace {

using nlohmann::json;
using Kind = RuleDecision::Kind;

// Answers every request with a scripted decision and records what it was asked.
class ScriptedHandler : public ApprovalHandler {
 public:
  // The answer is fixed at construction; it is returned for every request until `answer_with`
  // replaces it.
  explicit ScriptedHandler(ApprovalDecision answer) : answer_(answer) {}
  // Records each request, in order, before giving the scripted answer.
  ApprovalDecision request_approval(ApprovalRequest request) override {
    requests.push_back(std::move(request));
    return answer_;
  }
  // Lets a test change the reply between two prompts on the same handler.
  void answer_with(ApprovalDecision answer) { answer_ = answer; }
  std::vector<ApprovalRequest> requests;

 private:
  ApprovalDecision answer_;
};

// Only the three exact lowercase texts parse. Anything else, including a different case, a leading
// space or empty text, is an error whose message ends with the input, and the `_opt` form gives an
// empty result instead.
TEST(PermissionMode, ParsesExactTextsOnly) {
  EXPECT_EQ(parse_permission_mode("default"), PermissionMode::Default);
  EXPECT_EQ(parse_permission_mode("accept_edits"), PermissionMode::AcceptEdits);
  EXPECT_EQ(parse_permission_mode("bypass_permissions"), PermissionMode::BypassPermissions);
  for (const char* bad : {"Default", " default", "acceptedits", ""}) {
    auto parsed = parse_permission_mode(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), std::string("unknown permission mode: ") + bad);
    EXPECT_FALSE(parse_permission_mode_opt(bad));
  }
  // The debug name is CamelCase while `permission_mode_text` gives back the parse text.
  EXPECT_EQ(permission_mode_debug_name(PermissionMode::AcceptEdits), "AcceptEdits");
  EXPECT_EQ(permission_mode_text(PermissionMode::BypassPermissions), "bypass_permissions");
}

// The outcome table of the kinds that reach the policy when no rule matched: every mode, plan
// mode off and on, and the four states of the session sets.
TEST(PermissionPolicy, AutoApprovalOutcomeTable) {
  // Which session sets hold the kind's key before the query.
  enum class Sets { None, Approved, Denied, Both };
  struct Row {
    std::string kind;
    PermissionMode mode;
    bool plan;
    Sets sets;
    bool expected;
  };
  const PermissionMode D = PermissionMode::Default;
  const PermissionMode A = PermissionMode::AcceptEdits;
  const PermissionMode B = PermissionMode::BypassPermissions;
  std::vector<Row> rows;
  for (PermissionMode mode : {D, A, B}) {
    for (bool plan : {false, true}) {
      // exit_plan_mode: asked in every mode until approved; a denial does not matter.
      rows.push_back({"exit_plan_mode", mode, plan, Sets::None, false});
      rows.push_back({"exit_plan_mode", mode, plan, Sets::Approved, true});
      rows.push_back({"exit_plan_mode", mode, plan, Sets::Both, true});
      for (const char* kind : {"write_file", "edit_file", "run_command"}) {
        // `write_file` and `edit_file` count as edits; `run_command` does not.
        bool edit = std::string(kind) != "run_command";
        // Bypass runs all three kinds, while AcceptEdits runs only the two edit kinds; for example
        // AcceptEdits with `run_command` gives false.
        bool runs_by_mode = mode == B || (mode == A && edit);
        if (plan) {
          // Plan mode asks for the write and command kinds whatever the mode.
          rows.push_back({kind, mode, true, Sets::None, false});
          rows.push_back({kind, mode, true, Sets::Approved, true});
          rows.push_back({kind, mode, true, Sets::Both, true});
        } else {
          rows.push_back({kind, mode, false, Sets::None, runs_by_mode});
          rows.push_back({kind, mode, false, Sets::Approved, true});
          // A denial with no approval does not stop a kind that the mode already runs.
          rows.push_back({kind, mode, false, Sets::Denied, runs_by_mode});
          rows.push_back({kind, mode, false, Sets::Both, runs_by_mode});
        }
      }
      // Other kinds follow the mode columns, plan mode or not.
      for (const char* kind : {"ask_user", "read_file"}) {
        rows.push_back({kind, mode, plan, Sets::None, mode == B});
        rows.push_back({kind, mode, plan, Sets::Approved, true});
        rows.push_back({kind, mode, plan, Sets::Both, mode == B});
      }
    }
  }

  // Each row gets a fresh policy whose handler rejects, so no prompt can change the sets.
  for (const Row& row : rows) {
    auto policy = PermissionPolicy::with_rejecting_handler(row.mode);
    // The flag is shared, so the policy reads whatever the pointer holds at decision time.
    auto plan_flag = std::make_shared<std::atomic<bool>>(row.plan);
    policy->set_plan_mode_flag(plan_flag);
    if (row.sets == Sets::Approved || row.sets == Sets::Both) {
      policy->session().approve(ApprovalKey::kind(row.kind));
    }
    if (row.sets == Sets::Denied || row.sets == Sets::Both) {
      policy->session().deny(ApprovalKey::kind(row.kind));
    }
    EXPECT_EQ(policy->is_auto_approved(row.kind), row.expected)
        << row.kind << " mode=" << permission_mode_text(row.mode) << " plan=" << row.plan
        << " sets=" << static_cast<int>(row.sets);
  }
}

// What tool execution makes of a call.
enum class Outcome { Run, Ask, Refuse };

// Collapses a `CallDecision` into the three outcomes the tables compare.
Outcome decide(PermissionPolicy& policy, const std::string& tool, const std::string& kind,
               const json& arguments) {
  switch (policy.decide_call(tool, kind, arguments).kind) {
    case CallDecision::Kind::Admit:
      return Outcome::Run;
    case CallDecision::Kind::Refuse:
      return Outcome::Refuse;
    case CallDecision::Kind::Ask:
      return Outcome::Ask;
  }
  // A kind value outside the three cases is treated as a refusal.
  return Outcome::Refuse;
}

// Modes, configured and built-in rules and plan mode together.
TEST(PermissionPolicy, DecisionOutcomeTable) {
  struct Row {
    PermissionMode mode;
    bool plan;
    std::optional<PolicyRule> rule;
    std::string tool;
    std::string kind;
    json arguments;
    Outcome expected;
  };
  const auto D = PermissionMode::Default;
  const auto A = PermissionMode::AcceptEdits;
  const auto B = PermissionMode::BypassPermissions;
  // `allow_make` admits bash commands that start with the word `make`. `allow_all` has no
  // patterns, so it matches every call. `deny_writes` and `prompt_fetch` match on the tool name
  // alone.
  const PolicyRule allow_make{
      .name = "make", .tool = "bash", .command = "^make\\b", .action = PolicyAction::Allow};
  const PolicyRule allow_all{.action = PolicyAction::Allow, .scope = ApprovalScope::Session};
  const PolicyRule deny_writes{.tool = "write_file", .action = PolicyAction::Deny};
  const PolicyRule prompt_fetch{.tool = "fetch", .action = PolicyAction::Prompt};
  const json push = {{"command", "git push"}};
  const json make = {{"command", "make -j3"}};
  const json plain = {{"path", "src/a.cpp"}};
  const json env = {{"path", ".env"}};
  // Without rules, Default asks for commands and writes, and AcceptEdits admits writes but not
  // commands. `.env` is put to the user through the built-in sensitive-files rule unless the mode
  // is Bypass, under which a prompt becomes a run. A `silent` kind runs even in plan mode.
  const std::vector<Row> rows = {
      {D, false, {}, "bash", "run_command", push, Outcome::Ask},
      {D, false, {}, "bash", "run_command", make, Outcome::Ask},
      {A, false, {}, "bash", "run_command", make, Outcome::Ask},
      {B, false, {}, "bash", "run_command", push, Outcome::Run},
      {B, true, {}, "bash", "run_command", make, Outcome::Ask},
      {D, false, {}, "write_file", "write_file", plain, Outcome::Ask},
      {A, false, {}, "write_file", "write_file", plain, Outcome::Run},
      {A, false, {}, "edit_file", "write_file", env, Outcome::Ask},
      {A, true, {}, "write_file", "write_file", plain, Outcome::Ask},
      {B, false, {}, "write_file", "write_file", env, Outcome::Run},
      {B, true, {}, "write_file", "write_file", plain, Outcome::Ask},
      {D, true, {}, "read_file", "silent", env, Outcome::Run},
      {B, true, {}, "exit_plan_mode", "exit_plan_mode", json::object(), Outcome::Ask},
      {D, false, {}, "ask_user", "ask_user", json::object(), Outcome::Ask},
      {B, true, {}, "ask_user", "ask_user", json::object(), Outcome::Run},
      {D, false, allow_make, "bash", "run_command", make, Outcome::Run},
      {D, true, allow_make, "bash", "run_command", push, Outcome::Ask},
      {B, false, deny_writes, "write_file", "write_file", plain, Outcome::Refuse},
      {B, false, prompt_fetch, "fetch", "silent", json::object(), Outcome::Run},
      {D, false, prompt_fetch, "fetch", "silent", json::object(), Outcome::Ask},
      {A, true, prompt_fetch, "fetch", "silent", json::object(), Outcome::Ask},
      // In plan mode the write and run kinds are put to the user: a prompt rule under bypass
      // and an allow rule do not admit them, a deny rule still refuses them, and kinds that
      // are not held follow the rules as ever.
      {B, true, {}, "bash", "run_command", push, Outcome::Ask},
      {D, true, allow_make, "bash", "run_command", make, Outcome::Ask},
      {B, true, allow_all, "write_file", "write_file", plain, Outcome::Ask},
      {B, true, allow_all, "edit_file", "edit_file", plain, Outcome::Ask},
      {B, true, deny_writes, "write_file", "write_file", plain, Outcome::Refuse},
      {B, true, allow_all, "ask_user", "ask_user", json::object(), Outcome::Run},
      {D, true, prompt_fetch, "fetch", "silent", json::object(), Outcome::Ask},
  };
  // Rows are reported by index because several rows share the same tool and arguments.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    auto policy = PermissionPolicy::with_rejecting_handler(row.mode);
    policy->set_plan_mode_flag(std::make_shared<std::atomic<bool>>(row.plan));
    if (row.rule) {
      policy->add_rules({*row.rule});
    }
    EXPECT_EQ(decide(*policy, row.tool, row.kind, row.arguments), row.expected) << "row " << i;
  }
  // `write_file` and `run_command` are held in plan mode, while `exit_plan_mode` and `read_file`
  // are not.
  EXPECT_TRUE(held_in_plan_mode("write_file"));
  EXPECT_TRUE(held_in_plan_mode("run_command"));
  EXPECT_FALSE(held_in_plan_mode("exit_plan_mode"));
  EXPECT_FALSE(held_in_plan_mode("read_file"));
}

// In plan mode only the user's own "always" answers let a held call run without asking: to the
// kind, or to the prompt rule that decides the call; what an allow rule remembered does not count.
TEST(PermissionPolicy, PlanModeCountsOnlyTheUsersOwnAnswers) {
  // The two rules share the name `builds`: a Session-scope allow for commands starting with
  // `make`, and a prompt for every other bash command.
  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::BypassPermissions);
  auto plan = std::make_shared<std::atomic<bool>>(false);
  policy->set_plan_mode_flag(plan);
  policy->add_rules({PolicyRule{.name = "builds",
                                .tool = "bash",
                                .command = "^make",
                                .action = PolicyAction::Allow,
                                .scope = ApprovalScope::Session},
                     PolicyRule{.name = "builds", .tool = "bash", .action = PolicyAction::Prompt}});
  const json make = {{"command", "make"}};
  const json ls = {{"command", "ls"}};
  const json push = {{"command", "git push"}};
  const ApprovalKey builds{KeySource::UserRule, "builds"};
  const ApprovalKey git_control{KeySource::BuiltinRule, "git-control"};

  // Outside plan mode the allow rule remembers its name, which then answers the prompt rule.
  EXPECT_EQ(policy->decide_call("bash", "run_command", make).kind, CallDecision::Kind::Admit);
  EXPECT_EQ(policy->decide_call("bash", "run_command", ls).kind, CallDecision::Kind::Admit);
  // In plan mode neither the allow rule nor what it remembered admits anything.
  plan->store(true);
  // The held call is asked under the kind's key with remember off. `ls` is asked under the prompt
  // rule's key, which the rule's own allow had recorded.
  EXPECT_EQ(policy->decide_call("bash", "run_command", make),
            (CallDecision{CallDecision::Kind::Ask, ApprovalKey::kind("run_command"), false}));
  EXPECT_EQ(policy->decide_call("bash", "run_command", ls),
            (CallDecision{CallDecision::Kind::Ask, builds, false}));

  // The user's "always" to the kind admits what an allow rule or no rule matched.
  policy->session().approve(ApprovalKey::kind("run_command"));
  // The allow rule matched `make`, so the kind's approval decides it; `ls` stays with the prompt
  // rule's key, which the user has not answered.
  EXPECT_EQ(policy->decide_call("bash", "run_command", make).kind, CallDecision::Kind::Admit);
  // A prompt rule decides by its own key, whatever the kind's.
  EXPECT_EQ(policy->decide_call("bash", "run_command", ls).kind, CallDecision::Kind::Ask);
  // Only an answer remembered through `remember_decision`, as if the user chose "always", lets the
  // prompt rule's key admit in plan mode.
  policy->remember_decision(ApprovalDecision::ApproveAll, true, builds);
  EXPECT_EQ(policy->decide_call("bash", "run_command", ls).kind, CallDecision::Kind::Admit);

  auto fresh = PermissionPolicy::with_rejecting_handler(PermissionMode::BypassPermissions);
  fresh->set_plan_mode_flag(std::make_shared<std::atomic<bool>>(true));
  // A fresh policy has no configured rules, so `git push` meets the built-in `git-control` rule,
  // which asks with remember on.
  EXPECT_EQ(fresh->decide_call("bash", "run_command", push),
            (CallDecision{CallDecision::Kind::Ask, git_control, true}));
  fresh->session().deny(git_control);
  EXPECT_EQ(fresh->decide_call("bash", "run_command", push).kind, CallDecision::Kind::Refuse);
  // The key is now both denied and approved, and approval wins.
  fresh->session().approve(git_control);
  EXPECT_EQ(fresh->decide_call("bash", "run_command", push).kind, CallDecision::Kind::Admit);
}

// A scheduled job outlives the session: no "all" answer given before, to the kind or to a rule
// and whether to approve or to deny, covers its call, nor is one given at its own prompt kept;
// rules and modes still treat it as a command.
TEST(PermissionPolicy, ACallThatOutlivesTheSessionIsAskedWhateverWasAnsweredBefore) {
  const auto D = PermissionMode::Default;
  const auto A = PermissionMode::AcceptEdits;
  const auto B = PermissionMode::BypassPermissions;
  const PolicyRule prompt_all{
      .name = "everything", .action = PolicyAction::Prompt, .scope = ApprovalScope::Session};
  const PolicyRule deny_cron{.tool = "cron_create", .action = PolicyAction::Deny};
  const PolicyRule allow_cron{.tool = "cron_create", .action = PolicyAction::Allow};
  struct Row {
    PermissionMode mode;
    bool plan;
    std::optional<PolicyRule> rule;
    ApprovalDecision earlier;  // answered to every key the rule or the kind asks under
    Outcome expected;
  };
  const std::vector<Row> rows = {
      {D, false, {}, ApprovalDecision::ApproveAll, Outcome::Ask},
      {D, false, {}, ApprovalDecision::DenyAll, Outcome::Ask},
      {A, false, {}, ApprovalDecision::ApproveAll, Outcome::Ask},
      {D, true, {}, ApprovalDecision::ApproveAll, Outcome::Ask},
      {D, false, prompt_all, ApprovalDecision::ApproveAll, Outcome::Ask},
      {D, false, prompt_all, ApprovalDecision::DenyAll, Outcome::Ask},
      {B, false, {}, ApprovalDecision::DenyAll, Outcome::Run},
      {B, false, prompt_all, ApprovalDecision::Approve, Outcome::Run},
      {B, true, {}, ApprovalDecision::ApproveAll, Outcome::Ask},
      {B, false, deny_cron, ApprovalDecision::Approve, Outcome::Refuse},
      {D, true, deny_cron, ApprovalDecision::Approve, Outcome::Refuse},
      {D, false, allow_cron, ApprovalDecision::Approve, Outcome::Run},
      {B, true, allow_cron, ApprovalDecision::ApproveAll, Outcome::Ask},
  };
  // The schedule field makes the call outlive the session. The single-call key and the null
  // working directory go to the fuller `decide_call` overload.
  const json job = {{"schedule", "* * * * *"}, {"command", "make"}};
  const ApprovalKey cron_key = ApprovalKey::single_call("run_command");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    auto handler = std::make_shared<ScriptedHandler>(row.earlier);
    auto policy = PermissionPolicy::create(row.mode, handler);
    policy->set_plan_mode_flag(std::make_shared<std::atomic<bool>>(row.plan));
    if (row.rule) policy->add_rules({*row.rule});
    // The earlier answer, given at a shell command's prompt.
    const CallDecision bash = policy->decide_call("bash", "run_command", {{"command", "ls"}});
    if (bash.kind == CallDecision::Kind::Ask) {
      policy->remember_decision(request_approval(*policy, "bash", bash.key, {}), bash.remember,
                                bash.key);
    }
    const CallDecision cron =
        policy->decide_call("cron_create", "run_command", cron_key, job,
                            static_cast<const std::filesystem::path*>(nullptr));
    // Under Bypass without plan mode the job runs whatever was denied before. A deny rule refuses
    // it in every mode, and an allow rule admits it except in plan mode.
    const Outcome outcome = cron.kind == CallDecision::Kind::Admit    ? Outcome::Run
                            : cron.kind == CallDecision::Kind::Refuse ? Outcome::Refuse
                                                                      : Outcome::Ask;
    EXPECT_EQ(outcome, row.expected) << "row " << i;
    // Only asked calls go on to the key and answer checks.
    if (cron.kind != CallDecision::Kind::Ask) continue;
    EXPECT_EQ(cron.key.source, KeySource::SingleCall) << "row " << i;
    const bool by_rule = row.rule && row.rule->action == PolicyAction::Prompt;
    // The key keeps the single-call source but takes the deciding prompt rule's name, or the
    // kind's name when no rule decided.
    EXPECT_EQ(cron.key.name, by_rule ? *row.rule->name : "run_command") << "row " << i;

    // Its own "all" answers are asked without offering them and cover only this call.
    for (const auto answer : {ApprovalDecision::ApproveAll, ApprovalDecision::DenyAll}) {
      handler->requests.clear();
      handler->answer_with(answer);
      const bool approved_before = policy->is_auto_approved("run_command");
      policy->remember_decision(request_approval(*policy, "cron_create", cron.key, job),
                                cron.remember, cron.key);
      ASSERT_EQ(handler->requests.size(), 1u);
      // The handler is not offered a remembered answer for this call.
      EXPECT_FALSE(handler->requests[0].answer_remembered);
      EXPECT_EQ(policy->decide_call("cron_create", "run_command", cron_key, job,
                                    static_cast<const std::filesystem::path*>(nullptr)),
                cron)
          << "row " << i;
      EXPECT_EQ(policy->is_auto_approved("run_command"), approved_before) << "row " << i;
    }
  }
}

// A rule's name, a built-in rule's name and an approval kind are three different keys, even
// when they are spelt alike.
TEST(PermissionPolicy, RuleNamesKindsAndBuiltinNamesAreKeptApart) {
  // The handler answers ApproveAll. The user rules take the names of a kind and of a built-in rule
  // to show that the keys do not collide.
  auto policy = PermissionPolicy::create(
      PermissionMode::Default, std::make_shared<ScriptedHandler>(ApprovalDecision::ApproveAll));
  policy->add_rules({PolicyRule{.name = "run_command",
                                .tool = "bash",
                                .command = "^ls",
                                .action = PolicyAction::Prompt,
                                .scope = ApprovalScope::Always},
                     PolicyRule{.name = "git-control",
                                .tool = "bash",
                                .command = "^make",
                                .action = PolicyAction::Prompt,
                                .scope = ApprovalScope::Session}});
  // `ls` meets the user rule `run_command` and `make` the user rule `git-control`. Each is asked
  // under a user-rule key, and approving it admits the same command afterwards.
  for (const char* command : {"ls", "make"}) {
    const json arguments = {{"command", command}};
    const CallDecision asked = policy->decide_call("bash", "run_command", arguments);
    ASSERT_EQ(asked.kind, CallDecision::Kind::Ask) << command;
    EXPECT_EQ(asked.key.source, KeySource::UserRule);
    const ApprovalDecision answer = request_approval(*policy, "bash", asked.key, arguments);
    policy->remember_decision(answer, asked.remember, asked.key);
    EXPECT_EQ(policy->decide_call("bash", "run_command", arguments).kind,
              CallDecision::Kind::Admit);
  }
  // Neither answer reached the kind or the built-in rule.
  EXPECT_EQ(policy->decide_call("bash", "run_command", {{"command", "echo"}}).kind,
            CallDecision::Kind::Ask);
  EXPECT_FALSE(policy->is_auto_approved("run_command"));
  // `git push` still goes to the built-in rule, under its own key.
  EXPECT_EQ(policy->decide_call("bash", "run_command", {{"command", "git push"}}).key,
            (ApprovalKey{KeySource::BuiltinRule, "git-control"}));

  // The kind's own "always" does not answer a rule named after it either.
  (void)request_approval(*policy, "write_file", ApprovalKey::kind("write_file"), json::object());
  policy->add_rules(
      {PolicyRule{.name = "write_file", .tool = "write_file", .action = PolicyAction::Prompt}});
  EXPECT_EQ(policy->decide_call("write_file", "write_file", {{"path", "a"}}).kind,
            CallDecision::Kind::Ask);
}

// The flag is read at each call, not copied when it is set, so changing it after setting flips the
// answer.
TEST(PermissionPolicy, PlanModeFlagIsReadAtEachDecision) {
  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::BypassPermissions);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  policy->set_plan_mode_flag(flag);
  EXPECT_TRUE(policy->is_auto_approved("write_file"));
  flag->store(true);
  EXPECT_FALSE(policy->is_auto_approved("write_file"));
}

TEST(PermissionPolicy, BuiltinRulesDecide) {
  struct Case {
    const char* tool;
    json arguments;
    Kind expected;
  };
  // Each case uses a fresh policy with no configured rules, so only the built-in rules can match.
  const std::vector<Case> cases = {
      // git-control: searched anywhere, \s+ takes several blanks, case-sensitive, inside words.
      {"bash", {{"command", "cd repo && git   reset --hard"}}, Kind::Prompt},
      {"bash", {{"command", "git clean -fd"}}, Kind::Prompt},
      {"bash", {{"command", "git checkout -f main"}}, Kind::Prompt},
      {"bash", {{"command", "git push origin main"}}, Kind::Prompt},
      {"bash", {{"command", "legit push"}}, Kind::Prompt},
      {"bash", {{"command", "git checkout main"}}, Kind::NoMatch},
      {"bash", {{"command", "GIT PUSH"}}, Kind::NoMatch},
      {"bash", {{"command", 42}}, Kind::NoMatch},
      {"shell", {{"command", "git push"}}, Kind::NoMatch},
      // sensitive-files: write tools only, case-sensitive, backslashes read as separators.
      {"write_file", {{"path", ".env"}}, Kind::Prompt},
      {"edit_file", {{"path", "config/.env.production"}}, Kind::Prompt},
      {"write_file", {{"path", "C:\\Users\\me\\.ssh\\config"}}, Kind::Prompt},
      {"write_file", {{"path", "certs/server.pem"}}, Kind::Prompt},
      {"write_file", {{"path", ".git/config"}}, Kind::Prompt},
      {"write_file", {{"path", "/home/me/.ssh/id_ed25519"}}, Kind::Prompt},
      {"write_file", {{"path", ".ENV"}}, Kind::NoMatch},
      {"read_file", {{"path", ".env"}}, Kind::NoMatch},
      {"write_file", {{"path", "src/main.cpp"}}, Kind::NoMatch},
      {"write_file", json::object(), Kind::NoMatch},
      {"write_file", json::array({".env"}), Kind::NoMatch},
  };
  for (const Case& c : cases) {
    auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
    RuleDecision decision = policy->evaluate_rules(c.tool, c.arguments);
    EXPECT_EQ(decision.kind, c.expected) << c.tool << " " << c.arguments.dump();
    // Built-in prompts always remember, under a built-in key named for the rule that matched the
    // tool.
    if (c.expected == Kind::Prompt) {
      EXPECT_TRUE(decision.remember);
      EXPECT_EQ(decision.key,
                (ApprovalKey{KeySource::BuiltinRule,
                             std::string(c.tool) == "bash" ? "git-control" : "sensitive-files"}));
    }
  }
}

TEST(PermissionPolicy, ConfiguredRulesComeFirstAndRemember) {
  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
  // Rules are tried in list order before the built-ins, and a rule without a tool glob, like
  // `no-tmp`, applies to any tool.
  policy->add_rules({PolicyRule{.name = "run_command",
                                .tool = "bash",
                                .command = "^ls",
                                .action = PolicyAction::Allow,
                                .scope = ApprovalScope::Session},
                     PolicyRule{.name = "no-tmp",
                                .path = "/tmp/**",
                                .action = PolicyAction::Deny,
                                .scope = ApprovalScope::Once},
                     PolicyRule{.action = PolicyAction::Allow}});

  // A Session Allow rule remembers its name, which is not the kind's key of the same spelling.
  EXPECT_EQ(policy->evaluate_rules("bash", {{"command", "ls -la"}}).kind, Kind::Allow);
  EXPECT_TRUE(policy->session().is_approved({KeySource::UserRule, "run_command"}));
  EXPECT_FALSE(policy->is_auto_approved("run_command"));

  // A Once Deny rule remembers nothing.
  EXPECT_EQ(policy->evaluate_rules("read_file", {{"path", "/tmp/x"}}).kind, Kind::Deny);
  EXPECT_FALSE(policy->session().is_denied({KeySource::UserRule, "no-tmp"}));

  // A rule without patterns matches every call, so the built-in rules are never reached.
  EXPECT_EQ(policy->evaluate_rules("bash", {{"command", "git push"}}).kind, Kind::Allow);
  EXPECT_EQ(policy->evaluate_rules("write_file", {{"path", ".env"}}).kind, Kind::Allow);
  EXPECT_FALSE(policy->session().is_approved({KeySource::UserRule, "__policy_rule_2"}));
}

TEST(PermissionPolicy, PromptRuleUnderBypassAllowsUnlessDeniedForSession) {
  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::BypassPermissions);
  const json push = {{"command", "git push"}};
  // Under Bypass, the built-in prompt for `git push` becomes Allow.
  EXPECT_EQ(policy->evaluate_rules("bash", push).kind, Kind::Allow);
  const ApprovalKey git_control{KeySource::BuiltinRule, "git-control"};
  // A session denial turns the prompt into Deny.
  policy->remember_decision(ApprovalDecision::DenyAll, true, git_control);
  EXPECT_EQ(policy->evaluate_rules("bash", push).kind, Kind::Deny);
  // Approval is looked at before denial.
  policy->session().approve(git_control);
  EXPECT_EQ(policy->evaluate_rules("bash", push).kind, Kind::Allow);
}

TEST(PermissionPolicy, PathGlobSeesMissingPathAsEmptyText) {
  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
  // The `*` glob matches the empty text used when the arguments have no path or are null.
  policy->add_rules({PolicyRule{.name = "anything", .path = "*", .action = PolicyAction::Deny}});
  EXPECT_EQ(policy->evaluate_rules("todo_list", {{"items", json::array()}}).kind, Kind::Deny);
  EXPECT_EQ(policy->evaluate_rules("todo_list", nullptr).kind, Kind::Deny);
}

TEST(PermissionPolicy, UnnamedRulesAreNamedByPositionInTheirList) {
  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
  // Captures the warning logged for the dropped `[broken` rule.
  platform::testing::LogCapture log;
  policy->add_rules({PolicyRule{.tool = "[broken", .action = PolicyAction::Prompt},
                     PolicyRule{.tool = "bash", .action = PolicyAction::Prompt}});
  policy->add_rules({PolicyRule{.tool = "fetch", .action = PolicyAction::Prompt}});
  // Positions count the dropped rule, and each list counts from 0.
  EXPECT_EQ(policy->evaluate_rules("bash", json::object()).key.name, "__policy_rule_1");
  EXPECT_EQ(policy->evaluate_rules("fetch", json::object()).key.name, "__policy_rule_0");
  // An empty name is kept as it is.
  policy->add_rules({PolicyRule{.name = "", .tool = "grep", .action = PolicyAction::Prompt}});
  RuleDecision decision = policy->evaluate_rules("grep", json::object());
  EXPECT_EQ(decision.kind, Kind::Prompt);
  EXPECT_EQ(decision.key, (ApprovalKey{KeySource::UserRule, ""}));
  // With no scope set, this prompt decision does not remember.
  EXPECT_FALSE(decision.remember);
}

TEST(PermissionPolicy, BrokenPatternsDropTheRuleWithOneWarning) {
  struct Case {
    PolicyRule rule;
    std::string warning_start;
  };
  // Patterns are compiled tool glob, then path glob, then command regex, and the first failure
  // drops the whole rule.
  const std::vector<Case> cases = {
      {PolicyRule{.tool = "{a,b", .action = PolicyAction::Deny}, "invalid tool glob '{a,b': "},
      {PolicyRule{.path = "[x", .action = PolicyAction::Deny}, "invalid path glob '[x': "},
      {PolicyRule{.command = "(", .action = PolicyAction::Deny}, "invalid command regex '(': "},
      // The first failure ends the compilation.
      {PolicyRule{.tool = "[", .path = "[", .command = "(", .action = PolicyAction::Deny},
       "invalid tool glob '[': "},
  };
  for (const Case& c : cases) {
    platform::testing::LogCapture log;
    auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
    policy->add_rules({c.rule});
    // A dropped rule matches nothing, even arguments that would hit its other fields.
    EXPECT_EQ(policy->evaluate_rules("x", {{"path", "p"}, {"command", "c"}}).kind, Kind::NoMatch);
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << c.warning_start;
    EXPECT_EQ(records[0].target, "agent_core::permissions");
    EXPECT_EQ(records[0].level, platform::LogLevel::Warn);
    // `rfind` at position 0 tests that the text starts with the expected prefix; the compiler's
    // message follows.
    EXPECT_EQ(records[0].text.rfind(c.warning_start, 0), 0u) << records[0].text;
  }
}

TEST(ApprovalRequests, RememberAllAnswersWhateverTheScope) {
  struct Case {
    ApprovalDecision answer;
    bool approved;
    bool denied;
  };
  // Only ApproveAll and DenyAll are recorded, and only in the matching set; single answers and
  // Cancel leave both sets empty.
  for (const Case& c :
       {Case{ApprovalDecision::Approve, false, false},
        Case{ApprovalDecision::ApproveAll, true, false}, Case{ApprovalDecision::Deny, false, false},
        Case{ApprovalDecision::DenyAll, false, true},
        Case{ApprovalDecision::Cancel, false, false}}) {
    auto handler = std::make_shared<ScriptedHandler>(c.answer);
    auto policy = PermissionPolicy::create(PermissionMode::Default, handler);
    json arguments = {{"command", "git push"}};
    const ApprovalKey key{KeySource::BuiltinRule, "git-control"};
    // The handler is asked once with the tool name, the key's name and the arguments unchanged.
    EXPECT_EQ(request_approval(*policy, "bash", key, arguments), c.answer);
    ASSERT_EQ(handler->requests.size(), 1u);
    EXPECT_EQ(handler->requests[0].tool_name, "bash");
    EXPECT_EQ(handler->requests[0].key, "git-control");
    EXPECT_EQ(handler->requests[0].arguments, arguments);
    EXPECT_EQ(policy->session().is_approved(key), c.approved);
    EXPECT_EQ(policy->session().is_denied(key), c.denied);
  }
}

TEST(ApprovalRequests, RejectingHandlerDeniesAndRemembersNothing) {
  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::BypassPermissions);
  const ApprovalKey key = ApprovalKey::kind("exit_plan_mode");
  // Even under Bypass, the rejecting handler answers Deny without recording a denial or an
  // approval.
  EXPECT_EQ(request_approval(*policy, "exit_plan_mode", key, json::object()),
            ApprovalDecision::Deny);
  EXPECT_FALSE(policy->session().is_denied(key));
  EXPECT_FALSE(policy->is_auto_approved("exit_plan_mode"));
}

TEST(ApprovalRequests, ApproveAllOfAKindLastsAcrossPlanMode) {
  auto policy = PermissionPolicy::create(
      PermissionMode::Default, std::make_shared<ScriptedHandler>(ApprovalDecision::ApproveAll));
  auto flag = std::make_shared<std::atomic<bool>>(true);
  policy->set_plan_mode_flag(flag);
  (void)request_approval(*policy, "bash", ApprovalKey::kind("run_command"), {{"command", "make"}});
  EXPECT_TRUE(policy->is_auto_approved("run_command"));
  flag->store(false);
  EXPECT_TRUE(policy->is_auto_approved("run_command"));
}

// A handler that consults the policy while it waits would deadlock if a lock were held.
TEST(ApprovalRequests, NoLockIsHeldWhileTheHandlerWaits) {
  // The handler calls back into rules, session and auto-approval from inside the request, so the
  // test passes only if `request_approval` holds no lock while it waits.
  class ConsultingHandler : public ApprovalHandler {
   public:
    std::shared_ptr<PermissionPolicy> policy;
    ApprovalDecision request_approval(ApprovalRequest) override {
      (void)policy->evaluate_rules("bash", {{"command", "git push"}});
      policy->session().approve(ApprovalKey::kind("other"));
      (void)policy->is_auto_approved("run_command");
      return ApprovalDecision::ApproveAll;
    }
  };
  auto handler = std::make_shared<ConsultingHandler>();
  auto policy = PermissionPolicy::create(PermissionMode::Default, handler);
  handler->policy = policy;
  EXPECT_EQ(
      request_approval(*policy, "bash", {KeySource::BuiltinRule, "git-control"}, json::object()),
      ApprovalDecision::ApproveAll);
  // Drops the handler's reference so the handler no longer keeps the policy alive.
  handler->policy.reset();
}

// The sensitive-file rule follows the path to where it really leads, so a link with an
// innocent name cannot hide a key file.
TEST(PermissionPolicy, SensitiveFileRuleJudgesLinksByTarget) {
  std::string pattern = (std::filesystem::temp_directory_path() / "policy-XXXXXX").string();
  // `mkdtemp` replaces the six X's in place and creates a unique directory.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "work");
  std::filesystem::create_directories(root / ".ssh");
  // `notes.txt` is a link to a key file that exists, and `dangling.txt` is a link to a `.env` that
  // does not.
  std::filesystem::create_symlink(root / ".ssh" / "authorized_keys", root / "work" / "notes.txt");
  std::filesystem::create_symlink(root / ".env", root / "work" / "dangling.txt");

  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
  const std::filesystem::path work = root / "work";
  // The relative path is resolved against `work`, and the link's target meets the sensitive-files
  // rule even when the target is missing.
  EXPECT_EQ(policy->evaluate_rules("write_file", {{"path", "notes.txt"}}, &work).kind,
            Kind::Prompt);
  EXPECT_EQ(policy->evaluate_rules("edit_file", {{"path", "dangling.txt"}}, &work).kind,
            Kind::Prompt);
  EXPECT_EQ(policy->evaluate_rules("write_file", {{"path", "plain.txt"}}, &work).kind,
            Kind::NoMatch);
  // Without a working directory only the text is matched.
  EXPECT_EQ(policy->evaluate_rules("write_file", {{"path", "notes.txt"}}).kind, Kind::NoMatch);
  std::filesystem::remove_all(root);
}

// A path glob is tried against where the "path" argument leads as well as against its text, so
// another spelling of the same file meets the same rule; an allow rule does not admit a text that
// climbs out of what it names.
TEST(PermissionPolicy, PathGlobsMatchWhereThePathLeads) {
  std::string pattern = (std::filesystem::temp_directory_path() / "policy-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The root is made canonical so the resolved spellings below have one form even if the temp
  // directory is reached through a link.
  const std::filesystem::path root = std::filesystem::canonical(pattern);
  const std::filesystem::path work = root / "work";
  for (const char* dir : {"secrets", "src", "a"}) std::filesystem::create_directories(work / dir);
  // `src/hidden` links into `secrets`, and `alias` links to `work` itself; the working directory
  // passed below is the alias.
  std::filesystem::create_symlink(work / "secrets", work / "src" / "hidden");
  std::filesystem::create_symlink(root / "work", root / "alias");
  const std::filesystem::path alias = root / "alias";

  struct Case {
    std::string path;
    Kind expected;
  };
  const std::string abs = work.string();
  const std::vector<Case> cases = {
      {"secrets/x", Kind::Deny},
      {"./secrets/x", Kind::Deny},
      {abs + "/secrets/x", Kind::Deny},
      {abs + "/./secrets//x", Kind::Deny},
      {"a/../secrets/x", Kind::Deny},
      {"missing/../secrets/x", Kind::Deny},    // cannot be resolved: judged by its text alone
      {"./secrets/new/deeper/x", Kind::Deny},  // parent folders still to be made
      {"src/hidden/x", Kind::Deny},            // a link into the folder
      {(alias / "secrets" / "x").string(), Kind::Deny},
      {"src/x", Kind::Allow},
      {"./src/deeper/x", Kind::Allow},
      {abs + "/src/x", Kind::Allow},
      {"src/../x", Kind::NoMatch},  // the allow rule sees where it leads, not its text
      {"src/../../x", Kind::NoMatch},
      {"public/secrets/x", Kind::NoMatch},
      {"secretsx", Kind::NoMatch},
  };
  // Each case is run with the deny rule first and then with the allow rule first.
  for (const bool deny_first : {true, false}) {
    auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
    const PolicyRule deny{.tool = "write_file", .path = "secrets/**", .action = PolicyAction::Deny};
    const PolicyRule allow{.tool = "write_file", .path = "src/**", .action = PolicyAction::Allow};
    policy->add_rules(deny_first ? std::vector{deny, allow} : std::vector{allow, deny});
    for (const Case& c : cases) {
      // The order of the two rules matters only for "src/hidden/x", which both match.
      const Kind expected = !deny_first && c.path == "src/hidden/x" ? Kind::Allow : c.expected;
      EXPECT_EQ(policy->evaluate_rules("write_file", {{"path", c.path}}, &alias).kind, expected)
          << c.path << " deny_first=" << deny_first;
    }
  }

  // An absolute glob catches a relative spelling; without a working directory only the text
  // counts.
  auto policy = PermissionPolicy::with_rejecting_handler(PermissionMode::Default);
  // A rule with no tool glob and an absolute path glob is matched against the relative path
  // resolved against `work`.
  policy->add_rules({PolicyRule{.path = abs + "/secrets/**", .action = PolicyAction::Deny}});
  EXPECT_EQ(policy->evaluate_rules("read_file", {{"path", "secrets/x"}}, &work).kind, Kind::Deny);
  EXPECT_EQ(policy->evaluate_rules("read_file", {{"path", "secrets/x"}}).kind, Kind::NoMatch);
  // Removes the temporary tree, links included.
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorvel::agent_core::permissions
