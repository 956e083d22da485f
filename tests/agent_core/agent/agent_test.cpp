/*
 * Tests how an Agent is built and changed through its rvalue `with_*` builders, which each return
 * the changed agent. The tests cover the default tool list and settings, the context limits taken
 * from the window, and the per-agent stores. They also cover the plan-mode flag, registry edits,
 * tools that appear only while a goal is active, pending activity from goals, cron and background
 * tasks, cron file handling, undo, and history restoration. Builder order matters:
 * `with_permission_mode` builds a new policy, so an approval handler or rules set before it are
 * lost. Most cases start from the `AgentTest` fixture's `make_agent()`.
 */
#include "agent_core/agent/agent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent_core/agent/agent_fixture.h"
#include "agent_core/context/tool_disclosure.h"
#include "agent_core/context/tool_selection_state.h"
#include "agent_core/planning/cron_store.h"
#include "agent_core/planning/goal_store.h"
#include "agent_core/planning/todo_store.h"
#include "agent_core/profiles/profile_registry.h"
#include "agent_core/tools/scripted_tool.h"
#include "platform/files.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using conversation::Message;
using conversation::Role;
using testing::AgentTest;
using testing::ScriptedTool;

// Makes a tool with only its name set, which is enough to check registration order and replacement
// by name.
ToolHandle scripted(std::string name) {
  return std::make_shared<ScriptedTool>(ScriptedTool::Options{.name = std::move(name)});
}

// Without an active goal update_goal and set_goal_budget are not listed.
const std::vector<std::string> kBuiltinOrder = {
    "read_file",         "write_file", "edit_file",       "grep",           "glob",
    "list_dir",          "fetch",      "web_search",      "bash",           "ask_user",
    "ask_user_question", "todo_list",  "enter_plan_mode", "exit_plan_mode", "agent",
    "agent_swarm",       "read_media", "task_list",       "task_output",    "task_stop",
    "cron_create",       "cron_list",  "cron_delete",     "create_goal",    "get_goal",
    "select_tools"};

TEST_F(AgentTest, NewAgentHasTheBuiltinToolsInOrderAndItsDefaults) {
  Agent agent = make_agent();
  EXPECT_EQ(agent.tool_names(), kBuiltinOrder);
  EXPECT_EQ(agent.max_turns, 100u);
  EXPECT_FALSE(agent.hold_for_background);
  EXPECT_TRUE(agent.takes_notices);
  EXPECT_EQ(agent.tool_context.working_dir, work_dir());
  EXPECT_EQ(agent.tool_context.permission_mode, PermissionMode::Default);
  EXPECT_EQ(agent.permission_policy->mode(), PermissionMode::Default);
  EXPECT_FALSE(agent.tool_context.search_url.has_value());
  EXPECT_TRUE(agent.tool_context.allowed_dirs.empty());
  EXPECT_FALSE(agent.tool_context.user_interaction);
  EXPECT_EQ(agent.conversation.blob_threshold(), 2000u);
  EXPECT_FALSE(agent.conversation.records_path().has_value());
  EXPECT_EQ(agent.conversation.system_prompt(), "You help.");
  EXPECT_EQ(agent.tool_context.background->tasks_root(), home_.path() / "config/quorvel/tasks");
  EXPECT_TRUE(agent.tool_context.cron->list().empty());
  EXPECT_FALSE(agent.tool_context.cron->file().has_value());
  EXPECT_FALSE(agent.tool_context.goals->file().has_value());
  EXPECT_FALSE(agent.tool_context.todos->file().has_value());
}

// The expected values fit integer division: `max_tokens` is window*9/10 and `trim_target` is
// window/2. For example, 11 gives 99/10 = 9 and 11/2 = 5, and 19 gives 171/10 = 17 and 9. For the
// largest window both limits are expected to be kMax/10, so the product must not wrap around.
TEST_F(AgentTest, ContextLimitsAreNineAndFiveTenthsOfTheWindowSaturating) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t window, max_tokens, trim_target;
  };
  // Windows of 0 and 1 both round down to zero for each limit.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 0}, Case{11, 9, 5}, Case{19, 17, 9},
                        Case{kMax, kMax / 10, kMax / 10}}) {
    Agent agent = make_agent(c.window);
    EXPECT_EQ(agent.conversation.context_window(), c.window);
    EXPECT_EQ(agent.conversation.max_tokens(), c.max_tokens) << c.window;
    EXPECT_EQ(agent.conversation.trim_target(), c.trim_target) << c.window;
  }
}

// The `EXPECT_NE` checks compare shared pointers, so each agent must own its own background
// manager, stores, registry, plan flag and tool selection, not merely equal copies.
TEST_F(AgentTest, TwoAgentsShareNothing) {
  Agent a = make_agent();
  Agent b = make_agent();
  EXPECT_NE(a.tool_context.background, b.tool_context.background);
  EXPECT_NE(a.tool_context.cron, b.tool_context.cron);
  EXPECT_NE(a.tool_context.goals, b.tool_context.goals);
  EXPECT_NE(a.tool_context.todos, b.tool_context.todos);
  EXPECT_NE(a.tool_registry, b.tool_registry);
  EXPECT_NE(a.plan_mode, b.plan_mode);
  EXPECT_NE(a.tool_context.tool_selection, b.tool_context.tool_selection);
}

// Both `error` and `success` wrap their text in one text part, even when the text is empty.
// `stop_turn` starts false for both.
TEST(ToolOutputTest, ConstructorsGiveOneTextPart) {
  const ToolOutput error = ToolOutput::error("abc");
  ASSERT_EQ(error.content.size(), 1u);
  EXPECT_EQ(error.text(), "abc");
  EXPECT_TRUE(error.is_error);
  EXPECT_FALSE(error.stop_turn);

  const ToolOutput empty = ToolOutput::success("");
  ASSERT_EQ(empty.content.size(), 1u);
  ASSERT_NE(empty.content[0].as_text(), nullptr);
  EXPECT_EQ(*empty.content[0].as_text(), "");
  EXPECT_FALSE(empty.is_error);
  EXPECT_FALSE(empty.stop_turn);
}

// The context's atomic flag and the policy read one shared plan-mode state. `toggle_plan_mode`
// returns the new value, so starting from true it returns false and then true again.
TEST_F(AgentTest, PlanModeIsOneFlagForAgentContextAndPolicy) {
  Agent agent = std::move(make_agent()).with_plan_mode(true);
  EXPECT_TRUE(agent.tool_context.plan_mode->load());
  EXPECT_TRUE(agent.permission_policy->plan_mode());
  EXPECT_FALSE(agent.toggle_plan_mode());
  EXPECT_FALSE(agent.permission_policy->plan_mode());
  EXPECT_TRUE(agent.toggle_plan_mode());
  EXPECT_TRUE(agent.tool_context.plan_mode->load());

  // A policy rebuilt for another mode reads the same flag.
  agent = std::move(agent).with_permission_mode(PermissionMode::AcceptEdits);
  // After the policy is rebuilt for AcceptEdits, toggling still changes what the new policy
  // reports.
  EXPECT_EQ(agent.tool_context.permission_mode, PermissionMode::AcceptEdits);
  EXPECT_EQ(agent.permission_policy->mode(), PermissionMode::AcceptEdits);
  agent.toggle_plan_mode();
  EXPECT_FALSE(agent.permission_policy->plan_mode());
}

// Approves every request; the test uses it only to compare its pointer with the policy's handler.
class CountingHandler final : public permissions::ApprovalHandler {
 public:
  permissions::ApprovalDecision request_approval(permissions::ApprovalRequest) override {
    return permissions::ApprovalDecision::Approve;
  }
};

// In `ordered`, the mode is set first, so the handler and the deny rule survive. In `late`,
// setting the mode last replaces the policy, so the handler differs and rule lookup for "x" finds
// no match.
TEST_F(AgentTest, PermissionModeReplacesRulesAndHandlerSetBeforeIt) {
  const std::vector<permissions::PolicyRule> rules = {permissions::PolicyRule{
      .name = "no-x", .tool = "x", .action = permissions::PolicyAction::Deny}};
  auto handler = std::make_shared<CountingHandler>();
  const nlohmann::json arguments = nlohmann::json::object();

  Agent ordered = std::move(make_agent())
                      .with_permission_mode(PermissionMode::Default)
                      .with_approval_handler(handler)
                      .with_policy_rules(rules);
  EXPECT_EQ(ordered.permission_policy->approval_handler(), handler);
  EXPECT_EQ(ordered.permission_policy->evaluate_rules("x", arguments).kind,
            permissions::RuleDecision::Kind::Deny);

  Agent late = std::move(make_agent())
                   .with_approval_handler(handler)
                   .with_policy_rules(rules)
                   .with_permission_mode(PermissionMode::Default);
  EXPECT_NE(late.permission_policy->approval_handler(), handler);
  EXPECT_EQ(late.permission_policy->evaluate_rules("x", arguments).kind,
            permissions::RuleDecision::Kind::NoMatch);
}

// Registering an existing name keeps its slot (grep stays at index 3), while a new name is
// appended. `unregister_tool` hands back the removed handle once and then nullptr.
TEST_F(AgentTest, RegistryOperations) {
  Agent agent = make_agent();
  auto first = scripted("extra");
  agent.register_tool(first);
  agent.register_tool(scripted("grep"));  // replaced in place
  auto names = agent.tool_names();
  EXPECT_EQ(names.size(), kBuiltinOrder.size() + 1);
  EXPECT_EQ(names[3], "grep");
  EXPECT_EQ(names.back(), "extra");

  agent.register_deferred_tool(scripted("mcp__s__t"));
  EXPECT_TRUE(
      agent.tool_registry->with([](ToolRegistry& r) { return r.is_deferred("mcp__s__t"); }));

  EXPECT_EQ(agent.unregister_tool("extra"), first);
  EXPECT_EQ(agent.unregister_tool("extra"), nullptr);

  // `retain_tools` keeps registry order, not argument order, and skips unknown names. An empty
  // list removes every tool.
  agent.retain_tools({"bash", "read_file", "nothing"});
  EXPECT_EQ(agent.tool_names(), (std::vector<std::string>{"read_file", "bash"}));
  agent.retain_tools({});
  EXPECT_TRUE(agent.tool_names().empty());
}

// `with_profiles` installs a new `agent` tool: the handle after the call differs from the one
// fetched before, and `agent` and `agent_swarm` end up last.
TEST_F(AgentTest, ProfilesRebuildTheAgentToolsAtTheEnd) {
  Agent agent = make_agent();
  const ToolHandle old_agent_tool =
      agent.tool_registry->with([](ToolRegistry& r) { return r.get("agent"); });
  agent = std::move(agent).with_profiles(ProfileRegistry::builtin());
  // Removing moves the last tool into the freed place.
  EXPECT_EQ(
      agent.tool_names(),
      (std::vector<std::string>{
          "read_file",         "write_file",  "edit_file",       "grep",           "glob",
          "list_dir",          "fetch",       "web_search",      "bash",           "ask_user",
          "ask_user_question", "todo_list",   "enter_plan_mode", "exit_plan_mode", "select_tools",
          "read_media",        "task_list",   "task_output",     "task_stop",      "cron_create",
          "cron_list",         "cron_delete", "create_goal",     "get_goal",       "agent",
          "agent_swarm"}));
  EXPECT_NE(agent.tool_registry->with([](ToolRegistry& r) { return r.get("agent"); }),
            old_agent_tool);
}

// Even with a null client, `set_web_reader` registers `web_reader`. A second call keeps the same
// handle and does not add a second entry, and `clear_web_reader` removes both the tool and the
// client.
TEST_F(AgentTest, WebReaderToolFollowsItsClient) {
  Agent agent = make_agent();
  auto count = [&agent] {
    auto names = agent.tool_names();
    return std::count(names.begin(), names.end(), "web_reader");
  };
  agent.set_web_reader(nullptr);
  EXPECT_EQ(count(), 1);
  const ToolHandle registered =
      agent.tool_registry->with([](ToolRegistry& r) { return r.get("web_reader"); });
  agent.set_web_reader(nullptr);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(agent.tool_registry->with([](ToolRegistry& r) { return r.get("web_reader"); }),
            registered);
  agent.clear_web_reader();
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(agent.web_reader_client);
}

// Creating a goal inserts `update_goal` just before `get_goal` and `set_goal_budget` just before
// `select_tools`. An active goal makes `has_pending_activity` true while `pending_activity_count`
// stays 0, so the count does not include the goal.
TEST_F(AgentTest, GoalUpdateToolsAreListedOnlyWithAnActiveGoal) {
  Agent agent = make_agent();
  EXPECT_EQ(agent.tool_names(), kBuiltinOrder);
  EXPECT_FALSE(agent.has_active_goal());
  EXPECT_FALSE(agent.goal_continuation_prompt().has_value());
  EXPECT_FALSE(agent.has_pending_activity());

  ASSERT_TRUE(agent.tool_context.goals->create("ship it", std::nullopt, false));
  auto with = kBuiltinOrder;
  with.insert(std::find(with.begin(), with.end(), "get_goal"), "update_goal");
  with.insert(std::find(with.begin(), with.end(), "select_tools"), "set_goal_budget");
  EXPECT_EQ(agent.tool_names(), with);
  EXPECT_TRUE(agent.has_active_goal());
  EXPECT_EQ(agent.goal_continuation_prompt(), "Continue pursuing the active goal: ship it");
  EXPECT_TRUE(agent.has_pending_activity());
  EXPECT_EQ(agent.pending_activity_count(), 0u);
}

// A scheduled cron job also counts as pending activity without raising the count. A finished
// background shell adds one notice, which gives a count of 1 once the test has waited for it.
TEST_F(AgentTest, PendingActivityCountsNoticesAndScheduledJobs) {
  Agent agent = make_agent();
  ASSERT_TRUE(agent.tool_context.cron->add("0 0 1 1 *", "true", work_dir(), {}));
  EXPECT_TRUE(agent.has_pending_activity());
  EXPECT_EQ(agent.pending_activity_count(), 0u);

  Agent other = make_agent();
  other.tool_context.background->spawn_shell("true", work_dir(), {}, std::nullopt);
  wait_for_notice(other);
  EXPECT_EQ(other.pending_activity_count(), 1u);
  EXPECT_TRUE(other.has_pending_activity());
}

// A missing file yields an empty store that remembers its path. The first `add` creates the file,
// and a second agent built on the same path reads the job back.
TEST_F(AgentTest, CronStoreFromAMissingFileWritesItsFirstJobThere) {
  const fs::path path = home_.path() / "cron.json";
  Agent agent = std::move(make_agent()).with_cron_store(path);
  EXPECT_TRUE(agent.tool_context.cron->list().empty());
  EXPECT_EQ(agent.tool_context.cron->file(), path);
  ASSERT_TRUE(agent.tool_context.cron->add("0 0 1 1 *", "echo hi", work_dir(), {}));
  ASSERT_TRUE(fs::exists(path));

  Agent again = std::move(make_agent()).with_cron_store(path);
  ASSERT_EQ(again.tool_context.cron->list().size(), 1u);
  EXPECT_EQ(again.tool_context.cron->list()[0].command, "echo hi");
}

// Both agents share one file. Only the agent that added the jobs treats them as pending or
// awaited, while the later agent lists them but waits for neither.
TEST_F(AgentTest, StoredJobsThisProcessDidNotMakeKeepNoRunWaiting) {
  const fs::path path = home_.path() / "cron.json";
  Agent maker = std::move(make_agent()).with_cron_store(path);
  ASSERT_TRUE(maker.tool_context.cron->add("* * * * * *", "echo here", work_dir(), {}));
  ASSERT_TRUE(maker.tool_context.cron->add("* * * * * *", "echo there", home_.path(), {}));
  EXPECT_TRUE(maker.has_pending_activity());
  EXPECT_TRUE(maker.awaits_activity());

  // Another run, of this project or another, sees the jobs but does not wait for them.
  Agent later = std::move(make_agent()).with_cron_store(path);
  EXPECT_EQ(later.tool_context.cron->list().size(), 2u);
  EXPECT_FALSE(later.has_pending_activity());
  EXPECT_FALSE(later.awaits_activity());
}

// Invalid JSON is renamed to a `cron.json.bad-` name with its bytes unchanged, and the store
// starts empty. Exactly one such file must exist after the first new job is written.
TEST_F(AgentTest, UnreadableCronFileIsSetAsideBeforeTheEmptyStoreWrites) {
  const fs::path path = home_.path() / "cron.json";
  ASSERT_TRUE(platform::write_file_atomic(path, "{ not json"));
  Agent agent = std::move(make_agent()).with_cron_store(path);
  EXPECT_TRUE(agent.tool_context.cron->list().empty());
  ASSERT_TRUE(agent.tool_context.cron->add("0 0 1 1 *", "echo new", work_dir(), {}));

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    if (entry.path().filename().string().starts_with("cron.json.bad-")) aside.push_back(entry);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(platform::read_file(aside[0], 1024).value(), "{ not json");
}

// Changing the background limit replaces both the manager and the cron store, but the new manager
// keeps the old tasks root.
TEST_F(AgentTest, BackgroundLimitRebuildsManagerAndCronStoreOnTheSameRoot) {
  Agent agent = make_agent();
  const auto old_manager = agent.tool_context.background;
  const auto old_cron = agent.tool_context.cron;
  agent = std::move(agent).with_background_limit(2);
  EXPECT_NE(agent.tool_context.background, old_manager);
  EXPECT_NE(agent.tool_context.cron, old_cron);
  EXPECT_EQ(agent.tool_context.background->tasks_root(), old_manager->tasks_root());
}

// `undo_last_turn` removes everything from the last User message onward and returns how many it
// removed. For User, Assistant, User, Assistant, Tool, the last User is at index 2, so 3 are
// removed. A history with no User message loses nothing.
TEST_F(AgentTest, UndoRemovesFromTheNewestUserMessage) {
  struct Case {
    std::vector<Role> history;
    std::size_t removed;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{Role::Assistant, Role::System}, 0},
      {{Role::User, Role::Assistant}, 2},
      {{Role::User, Role::Assistant, Role::User, Role::Assistant, Role::Tool}, 3},
      {{Role::User, Role::Assistant, Role::User}, 1},
  };
  for (const Case& c : cases) {
    Agent agent = make_agent();
    for (std::size_t i = 0; i < c.history.size(); ++i) {
      agent.conversation.push(Message::text(c.history[i], "m" + std::to_string(i)));
    }
    EXPECT_EQ(agent.undo_last_turn(), c.removed);
    EXPECT_EQ(agent.conversation.history().size(), c.history.size() - c.removed);
    for (std::size_t i = 0; i < agent.conversation.history().size(); ++i) {
      EXPECT_EQ(agent.conversation.history()[i].role, c.history[i]);
    }
  }
}

// Restored messages count as already persisted (3 of 3), so `persist` succeeds without creating
// the records file. The catalog announcement among them adds `mcp__a__b` to the announced set of
// the tool selection.
TEST_F(AgentTest, RestoredHistoryIsNotWrittenAgainAndItsAnnouncementsAreFolded) {
  Agent agent = make_agent();
  agent.conversation.set_records_path(home_.path() / "s.jsonl");
  AnnouncedTools earlier;
  auto announcement = tool_disclosure::render_catalog(earlier, ToolCatalog{{"mcp__a__b", "desc"}});
  ASSERT_EQ(announcement.size(), 1u);
  agent.restore_history(
      {Message::text(Role::User, "hi"), Message::text(Role::Assistant, "yo"), announcement[0]});
  EXPECT_EQ(agent.conversation.history().size(), 3u);
  EXPECT_EQ(agent.conversation.persisted_count(), 3u);
  ASSERT_TRUE(agent.conversation.persist());
  EXPECT_FALSE(fs::exists(home_.path() / "s.jsonl"));
  const auto announced =
      agent.tool_context.tool_selection->with([](ToolSelection& s) { return s.announced; });
  EXPECT_TRUE(announced.contains("mcp__a__b"));
}

}  // namespace
}  // namespace quorvel::agent_core
