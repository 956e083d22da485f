/*
 * Exercises the slash-command handler and provider switching in process, against fake model
 * servers. The fixture builds one CommandContext in a private home; each line goes through
 * parse_slash_command and then handle_slash_command, and the checks look at the returned
 * SlashReply (an error flag and a text) and at whatever the command changed: the conversation, the
 * permission policy, goals, profiles, the session index and the MCP listing. ProviderSwitchTest
 * calls switch_provider directly, with its own environment map and warning stream. The agent lives
 * inside a SharedAgent with a mutex, so code here that runs the agent itself takes that lock
 * first.
 */
#include "cli/interactive/slash_command_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_core/agent_loop/loop_fixture.h"
#include "agent_core/context/context_fixture.h"
#include "agent_core/planning/active_skills_store.h"
#include "agent_core/planning/goal_store.h"
#include "agent_core/profiles/profile_registry.h"
#include "agent_core/skills/skill_registry.h"
#include "cli/base/mascot_glyph.h"
#include "cli/interactive/model_switch.h"
#include "lm_bridge/content_text.h"
#include "platform/cancel_flag.h"
#include "platform/fake_clock.h"
#include "support/web_test_server.h"

namespace quorvel::cli {
namespace {

using agent_core::PermissionMode;
using agent_core::testing::adapter_for;
using agent_core::testing::EnvGuard;
using agent_core::testing::TempDir;
using conversation::GoalStatus;
using conversation::Message;
using conversation::Role;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The session state of a main agent on the fake model, in a private home.
class SlashHandlerTest : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME point inside the temporary directory, so tilde expansion,
  // configuration and records never touch the real home; EnvGuard restores the variables
  // afterwards.
  SlashHandlerTest() {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.clear_model_variables();
    fs::create_directories(work_dir());
    // The subagent model is the same adapter as state_.model, so subagents started by /swarm also
    // send their requests to server_.
    state_.agent = std::make_shared<SharedAgent>(agent_core::Agent(work_dir(), "You help.", 128000)
                                                     .with_subagent_model(model_)
                                                     .with_profiles(profiles_));
    state_.model = model_;
    state_.options.cwd = work_dir();
    state_.options.provider = "openai";
    state_.options.model = "test-model";
    // The options name the fake server's endpoint and key; the provider-switch tests check when
    // these are dropped and when they come back.
    state_.options.base_url = server_.base_url();
    state_.options.api_key = "test-key";
    state_.provider_name = "openai";
    state_.profiles = profiles_;
    // The store runs on the fake clock, so the "last active" times in the listings are fixed and
    // advance only through clock_.advance.
    state_.sessions = std::make_shared<SessionStore>(SessionStore::load(records_dir(), clock_));
  }

  fs::path work_dir() const { return home_.path() / "work"; }
  fs::path records_dir() const { return home_.path() / "records"; }

  // Every call works on the same state_, so a row in a table sees what the rows before it changed.
  SlashReply run(std::string_view line) {
    return handle_slash_command(parse_slash_command(line), state_, cancel_);
  }

  agent_core::Agent& agent() { return state_.agent->agent; }

  TempDir home_;
  EnvGuard env_;
  platform::FakeClock clock_;
  test_support::FakeProvider server_;
  // Another provider's endpoint; it outlives the state, whose clients keep connections to it.
  test_support::FakeProvider other_server_;
  // Members are built in declaration order, so the adapter is made only after server_ exists.
  std::shared_ptr<agent_core::LlmAdapter> model_ = adapter_for(server_);
  std::shared_ptr<const agent_core::ProfileRegistry> profiles_ =
      agent_core::ProfileRegistry::builtin();
  // Declared after both servers, so it is destroyed before them.
  CommandContext state_;
  platform::CancelFlag cancel_;
};

TEST_F(SlashHandlerTest, RepliesOfTheSimpleCommands) {
  struct Case {
    std::string line;
    SlashReply reply;
  };
  // The rows run in order on one state: the first "/plan" turns plan mode on and the second turns
  // it off again. An unknown command echoes only its first word, and the session id typed with an
  // escape sequence comes back with the ESC byte written out as \x1b.
  const std::vector<Case> cases = {
      {"/help", {false, slash_help_text()}},
      {"/exit now", {false, "Goodbye!"}},
      {"/nope x", {true, "Unknown command: /nope. Type /help for a list."}},
      {"/model", {true, "/model requires a model id"}},
      {"/goal create", {true, "/goal create requires an objective."}},
      {"/goal cancel", {true, "no active goal to update"}},
      {"/goal resume", {true, "no paused goal to resume"}},
      {"/undo", {false, "Nothing to undo."}},
      {"/plan", {false, "Plan mode enabled."}},
      {"/plan", {false, "Plan mode disabled."}},
      {"/web", {true, "/web requires a query."}},
      {"/swarm --count 2 --profile coder", {true, "/swarm requires a prompt."}},
      {"/tasks", {false, "No background tasks."}},
      {"/mcp", {false, "No MCP servers configured."}},
      {"/sessions", {false, "No saved sessions."}},
      {"/sessions x\x1b[2J",
       {false,
        "Session 'x\\x1b[2J' not found in index. Start it with --resume --session "
        "x\\x1b[2J."}},
  };
  // The line is streamed into the failure message so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
  EXPECT_FALSE(agent().plan_mode_on());
  // None of these commands touch the history, and plan mode ends off because of the paired rows.
  EXPECT_TRUE(agent().conversation.history().empty());
}

// Both copies of the mode change; the policy keeps its handler.
TEST_F(SlashHandlerTest, PermissionCommandsSetBothCopiesOfTheMode) {
  // The handler is captured before any change so its identity can be compared at the end.
  const auto handler = agent().permission_policy->approval_handler();
  // Each row is a command line, its reply and the mode it must leave in both the policy and the
  // tool context. "/permission" without an argument goes back to default. The reply wording
  // differs between commands that set the same mode, as the texts show.
  const std::vector<std::tuple<std::string, std::string, PermissionMode>> cases = {
      {"/yolo", "Permission mode set to bypass.", PermissionMode::BypassPermissions},
      {"/permission accept_edits", "Permission mode set to acceptedits.",
       PermissionMode::AcceptEdits},
      {"/permission", "Permission mode set to default.", PermissionMode::Default},
      {"/auto", "Permission mode set to accept edits.", PermissionMode::AcceptEdits},
  };
  for (const auto& [line, text, mode] : cases) {
    EXPECT_EQ(run(line), (SlashReply{false, text}));
    EXPECT_EQ(agent().permission_policy->mode(), mode) << line;
    EXPECT_EQ(agent().tool_context.permission_mode, mode) << line;
  }
  // The name is matched exactly, so "Bypass" is refused and the mode stays AcceptEdits, set by the
  // last row.
  EXPECT_EQ(run("/permission Bypass"), (SlashReply{true, "unknown permission mode: Bypass"}));
  EXPECT_EQ(agent().permission_policy->mode(), PermissionMode::AcceptEdits);
  EXPECT_EQ(agent().permission_policy->approval_handler(), handler);
}

TEST_F(SlashHandlerTest, GoalCommands) {
  auto& goals = *agent().tool_context.goals;
  // Extra spaces in the objective are collapsed: "  ship   it " is stored as "ship it".
  const SlashReply created = run("/goal create  ship   it ");
  ASSERT_FALSE(created.is_error) << created.text;
  const std::string first = goals.active()->goal_id;
  EXPECT_EQ(created.text, "Created goal " + first +
                              ". The agent will pursue it across turns until it is paused, "
                              "completed, or blocked.");
  EXPECT_EQ(goals.active()->objective, "ship it");

  // A new goal blocks the active one.
  ASSERT_FALSE(run("/goal create other").is_error);
  const std::string second = goals.active()->goal_id;
  EXPECT_NE(second, first);
  // Pausing leaves no active goal; resume then brings the paused one back, and cancel marks it
  // blocked.
  EXPECT_EQ(run("/goal pause"), (SlashReply{false, "Goal " + second + " updated to paused."}));
  EXPECT_FALSE(goals.active());
  EXPECT_EQ(run("/goal resume"), (SlashReply{false, "Goal " + second + " updated to active."}));
  EXPECT_EQ(run("/goal cancel"), (SlashReply{false, "Goal " + second + " updated to blocked."}));
  // The first goal was blocked when the second was created, and the second by the cancel, so every
  // goal ends blocked.
  for (const auto& goal : goals.goals()) EXPECT_EQ(goal.status, GoalStatus::Blocked);
}

// "/undo" after a tool exchange removes the whole turn; "/new", "/clear" and "/compact".
TEST_F(SlashHandlerTest, HistoryCommands) {
  // The second turn is four messages: the user line, the assistant's tool call, the tool result
  // and the assistant's answer. /undo removes everything from the last user message onward,
  // leaving the two messages of the first turn.
  auto& conversation = agent().conversation;
  conversation.push(Message::text(Role::User, "first"));
  conversation.push(Message::text(Role::Assistant, "one"));
  conversation.push(Message::text(Role::User, "second"));
  Message calls = Message::text(Role::Assistant, "");
  calls.tool_calls.push_back({.id = "c1", .name = "list_dir", .arguments = R"({"path":"."})"});
  conversation.push(std::move(calls));
  conversation.push(Message::tool_result("c1", "listing"));
  conversation.push(Message::text(Role::Assistant, "done"));

  EXPECT_EQ(run("/undo"), (SlashReply{false, "Undid last turn (removed 4 messages)."}));
  EXPECT_EQ(conversation.history().size(), 2u);
  EXPECT_EQ(run("/new"),
            (SlashReply{false, "Started a fresh conversation in the current session."}));
  EXPECT_TRUE(conversation.history().empty());
  conversation.push(Message::text(Role::User, "again"));
  EXPECT_EQ(run("/clear"), (SlashReply{false, "Context cleared."}));
  EXPECT_TRUE(conversation.history().empty());

  // A window of 1000 with ten messages of 400 characters each puts the estimate well above the
  // trim target, so /compact has something to cut.
  conversation.set_context_window(1000);
  for (int i = 0; i < 10; ++i)
    conversation.push(Message::text(Role::Assistant, std::string(400, 'a')));
  EXPECT_EQ(run("/compact"), (SlashReply{false, "Context compacted."}));
  // Compaction must bring the estimate down to the trim target or below.
  EXPECT_LE(conversation.estimated_tokens(), conversation.trim_target());
}

TEST_F(SlashHandlerTest, AddDirExpandsTheTildeAndAddsOnce) {
  // The tilde expands to the HOME set by the fixture.
  const std::string expanded = (home_.path() / "notes").string();
  const SlashReply reply{false, "Added context/allowed directory: " + expanded};
  EXPECT_EQ(run("/add-dir ~/notes"), reply);
  // A second identical call gives the same reply but must not add the directory again.
  EXPECT_EQ(run("/add-dir ~/notes"), reply);
  EXPECT_EQ(std::count(agent().tool_context.allowed_dirs.begin(),
                       agent().tool_context.allowed_dirs.end(), fs::path(expanded)),
            1);
  // The options keep the directory too, also only once.
  EXPECT_THAT(state_.options.additional_dirs, ElementsAre(fs::path(expanded)));
}

TEST_F(SlashHandlerTest, ReloadReadsProfilesAndProjectContext) {
  // Project profiles are read from .quorvel/profiles under the working folder; options.profile
  // picks which one applies.
  const fs::path profiles = work_dir() / ".quorvel" / "profiles";
  fs::create_directories(profiles);
  std::ofstream(profiles / "reviewer.yaml") << "system_prompt: Review carefully.\n";
  state_.options.profile = "reviewer";

  // No budget: no project context, and the prompt stays; the tools know the new profile.
  state_.options.project_context_budget_tokens = 0;
  EXPECT_EQ(run("/reload"), (SlashReply{false, "Reloaded profiles; no project context found."}));
  EXPECT_EQ(agent().conversation.system_prompt(), "You help.");
  EXPECT_TRUE(state_.profiles->get("reviewer"));
  // The agent_swarm tool's parameter schema lists the known profiles, so "reviewer" showing up
  // there means the tools were rebuilt from the reloaded registry.
  const auto swarm = agent().tool_registry->with(
      [](agent_core::ToolRegistry& registry) { return registry.get("agent_swarm"); });
  ASSERT_TRUE(swarm);
  EXPECT_THAT(swarm->definition().parameters.dump(), HasSubstr("reviewer"));

  // With the working folder's listing, the prompt is the context and the profile's prompt.
  state_.options.project_context_budget_tokens.reset();
  std::ofstream(work_dir() / "main.c") << "int main;\n";
  EXPECT_EQ(run("/reload"), (SlashReply{false, "Reloaded profiles and project context."}));
  EXPECT_THAT(agent().conversation.system_prompt(), HasSubstr("main.c"));
  // The profile's prompt comes last, after a blank line.
  EXPECT_TRUE(agent().conversation.system_prompt().ends_with("\n\nReview carefully."));

  // A broken profile of the project is skipped (with a warning); the others are read.
  std::ofstream(profiles / "broken.yaml") << "- a list\n";
  std::ofstream(profiles / "critic.yaml") << "system_prompt: Criticise.\n";
  EXPECT_EQ(run("/reload"), (SlashReply{false, "Reloaded profiles and project context."}));
  EXPECT_TRUE(state_.profiles->get("critic"));
  EXPECT_TRUE(state_.profiles->get("reviewer"));
  EXPECT_FALSE(state_.profiles->get("broken"));
}

// Names from outside are shown with their control characters written out.
TEST_F(SlashHandlerTest, Listings) {
  state_.options.session = "s1";
  // The empty title is listed as the id, 's1', while the detail view shows title=''.
  ASSERT_TRUE(state_.sessions->touch("s1", "", records_dir() / "s1.jsonl", "openai", "m1"));
  // Ninety minutes later: s1 shows 22:13 and s2 shows 23:43, and the listing puts the more recent
  // s2 first.
  clock_.advance(std::chrono::minutes(90));
  // The title carries an OSC escape sequence ending in BEL; both control bytes must be written out
  // as \x1b and \x07.
  ASSERT_TRUE(state_.sessions->touch("s2", "bad\x1b]0;title\x07", records_dir() / "s2.jsonl",
                                     "kimi", "m2"));
  EXPECT_EQ(run("/sessions"),
            (SlashReply{false,
                        "Saved sessions:\n"
                        "  s2 — 'bad\\x1b]0;title\\x07' (kimi m2), last "
                        "active 2023-11-14 23:43\n"
                        "  s1 — 's1' (openai m1), last active 2023-11-14 22:13"}));
  EXPECT_EQ(run("/sessions s1"),
            (SlashReply{false, "Session 's1' (" + (records_dir() / "s1.jsonl").string() +
                                   "): title='', provider=openai, model=m1, "
                                   "last_active=2023-11-14 22:13"}));

  const SlashReply tools = run("/tools");
  EXPECT_THAT(tools.text, StartsWith("Tools: read_file, write_file, "));
  // set_goal_budget is not among the listed tools.
  EXPECT_THAT(tools.text, Not(HasSubstr("set_goal_budget")));

  // The servers' states as the manager holds them, a failure's reason quoted and escaped.
  std::vector<McpServerConfig> servers(3);
  // No status is set for this one, so it shows as Pending.
  servers[0].name = "docs";
  servers[0].command = "docs-server";
  servers[1].name = "off";
  servers[1].disabled = true;
  servers[2].name = "broken\x1b[2J";
  servers[2].url = "http://127.0.0.1:9/mcp";
  state_.mcp = std::make_shared<mcp_client::McpManager>(servers);
  state_.mcp->servers()[1]->set_status(mcp_client::ServerStatus::disabled(), std::nullopt);
  // The reason contains quotes, a backslash, a line feed and an OSC sequence; in the listing the
  // quotes and backslash are escaped and the line feed becomes \x0a.
  state_.mcp->servers()[2]->set_status(
      mcp_client::ServerStatus::failed("spawn \"a\\b\"\nfailed\x1b]0;x\x07"), std::nullopt);
  EXPECT_EQ(
      run("/mcp"),
      (SlashReply{false,
                  "MCP servers:\n  docs: Pending\n  off: Disabled\n"
                  "  broken\\x1b[2J: Failed(\"spawn \\\"a\\\\b\\\"\\x0afailed\\x1b]0;x\\x07\")"}));
}

TEST_F(SlashHandlerTest, TitleIsKeptForTheSessionAndWrittenToTheIndex) {
  // The entry starts out with the title "s1".
  ASSERT_TRUE(state_.sessions->touch("s1", "s1", records_dir() / "s1.jsonl", "openai", "m"));
  // Without --session the index is left alone.
  EXPECT_EQ(run("/title ignored"), (SlashReply{false, "Session title set to 'ignored'."}));
  // Without options.session the reply still confirms the title, but session_title stays unset and
  // the index keeps "s1".
  EXPECT_FALSE(state_.session_title);
  EXPECT_EQ(SessionStore::load(records_dir()).find_session_entry("s1")->display_title, "s1");

  state_.options.session = "s1";
  // Spaces inside the title are collapsed, as with goals.
  EXPECT_EQ(run("/title  my   work"), (SlashReply{false, "Session title set to 'my work'."}));
  EXPECT_EQ(SessionStore::load(records_dir()).find_session_entry("s1")->display_title, "my work");
  // The next run's update keeps it.
  record_session(state_);
  EXPECT_EQ(SessionStore::load(records_dir()).find_session_entry("s1")->display_title, "my work");
  // /title with no text clears the title to an empty string.
  EXPECT_EQ(run("/title"), (SlashReply{false, "Session title set to ''."}));
  EXPECT_EQ(SessionStore::load(records_dir()).find_session_entry("s1")->display_title, "");
}

TEST_F(SlashHandlerTest, WebSearchRunsTheToolDirectly) {
  // With no search URL the command fails at once, before any request.
  EXPECT_EQ(run("/web rust"),
            (SlashReply{true,
                        "No search URL configured. Set QUORVEL_SEARCH_URL or config.search_url, "
                        "or use an MCP web-search server."}));
  test_support::WebTestServer search;
  // The local server answers with the q parameter it got, so the reply shows the query as it was
  // sent.
  search.server().Get("/search", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("results for " + request.get_param_value("q"), "text/plain");
  });
  ASSERT_TRUE(search.start());
  // {query} in the template is replaced by the query; "rust   async" arrives as "rust async".
  agent().tool_context.search_url =
      "http://127.0.0.1:" + std::to_string(search.port()) + "/search?q={query}";
  const SlashReply reply = run("/web rust   async");
  EXPECT_FALSE(reply.is_error) << reply.text;
  EXPECT_THAT(reply.text, HasSubstr("results for rust async"));
  // The search result is returned directly and never added to the conversation.
  EXPECT_TRUE(agent().conversation.history().empty());
}

TEST_F(SlashHandlerTest, SkillRendersItsPromptAndRecordsTheUse) {
  // The skill's template has two placeholders, {{file}} and {{focus}}.
  agent() = std::move(agent()).with_skills(std::make_shared<const agent_core::SkillRegistry>(
      std::vector<agent_core::skills::Skill>{{"review", "Review {{file}} for {{focus}}."}}));
  // Each argument is split at its first '=', so focus=a=b fills {{focus}} with "a=b".
  EXPECT_EQ(run("/skill review file=a.c focus=a=b"), (SlashReply{false, "Review a.c for a=b."}));
  EXPECT_EQ(run("/skill nope"), (SlashReply{true, "unknown skill: nope"}));
  const auto activations = agent().active_skills->snapshot().activations;
  // Only the successful /skill is recorded; the unknown one adds no activation.
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].name, "review");
  EXPECT_TRUE(agent().conversation.history().empty());
}

// The swarm runs without holding the agent, so other users of it are not held up meanwhile.
TEST_F(SlashHandlerTest, SwarmRunsMembersWithoutHoldingTheAgent) {
  // The callback runs for each request the fake server gets and tries the agent mutex without
  // waiting; if the lock can be taken, the swarm is not holding the agent while its subagents call
  // the model.
  std::atomic<int> free_while_running = 0;
  server_.on_request([this, &free_while_running](const test_support::RecordedRequest&) {
    std::unique_lock lock(state_.agent->mutex, std::try_to_lock);
    if (lock.owns_lock()) ++free_while_running;
  });
  // One reply for each of the two subagents.
  server_.enqueue(agent_core::testing::text_reply("found it"));
  server_.enqueue(agent_core::testing::text_reply("found it"));
  const SlashReply reply = run("/swarm find the bug --count 2 --profile coder");
  EXPECT_EQ(reply, (SlashReply{false,
                               "Swarm results from 2 subagents:\n--- Subagent 1 ---\nfound "
                               "it\n--- Subagent 2 ---\nfound it"}));
  // Both requests found the agent free.
  EXPECT_EQ(free_while_running, 2);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The coder profile's prompt and the swarm's task both reach the model.
  EXPECT_THAT(requests[0].body, HasSubstr("You are a code-writing subagent."));
  EXPECT_THAT(requests[0].body, HasSubstr("find the bug"));
  EXPECT_TRUE(agent().conversation.history().empty());

  // An unknown profile is refused with an error reply.
  EXPECT_EQ(run("/swarm go --profile nobody"), (SlashReply{true, "unknown profile: nobody"}));
}

class ProviderSwitchTest : public SlashHandlerTest {
 protected:
  // A provider of nullopt keeps the current provider and a model of nullopt takes the provider's
  // default, as the tests below show; the environment comes from env_vars_, not from the process.
  SlashReply switch_to(const std::optional<std::string>& provider,
                       const std::optional<std::string>& model) {
    return switch_provider(state_, provider, model, env_vars_, &warnings_);
  }
  std::vector<std::string> tool_names() { return agent().tool_names(); }
  bool has_tool(std::string_view name) {
    const auto names = tool_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  MapEnvironment env_vars_;
  std::ostringstream warnings_;
};

// env_vars_ starts empty, so kimi has no key, and the switch must fail without touching model,
// provider or key.
TEST_F(ProviderSwitchTest, RefusedSwitchesChangeNothing) {
  const auto old_model = state_.model;
  // The reply carries its own mark: the builder's goes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nope", "failed to build provider: Unknown provider: nope"},
      {"kimi",
       "failed to build provider: no API key for kimi. Run `quorvel init`, or set KIMI_API_KEY."},
  };
  for (const auto& [provider, text] : cases) {
    EXPECT_EQ(switch_to(provider, std::nullopt), (SlashReply{true, text}));
    EXPECT_EQ(state_.model, old_model);
    EXPECT_EQ(state_.options.provider, "openai");
    EXPECT_EQ(state_.options.api_key, "test-key");
  }
}

TEST_F(ProviderSwitchTest, AnotherProviderTakesItsOwnKeyAndTools) {
  test_support::FakeProvider& kimi = other_server_;
  // The key and endpoint come from the test's environment map, not from the options.
  env_vars_.set("KIMI_API_KEY", "kimi-key");
  env_vars_.set("KIMI_BASE_URL", kimi.base_url());
  // The web_reader tool is present before the switch even with the reader cleared.
  agent().set_web_reader(nullptr);
  ASSERT_TRUE(has_tool("web_reader"));

  const SlashReply reply = switch_to("kimi", std::nullopt);
  ASSERT_FALSE(reply.is_error) << reply.text;
  EXPECT_THAT(reply.text, StartsWith("Switched to provider=kimi model=kimi-for-coding (context "
                                     "window "));
  EXPECT_EQ(state_.options.provider, "kimi");
  EXPECT_EQ(state_.options.model, "kimi-for-coding");
  // The base URL and key held in the options belonged to openai, so they are dropped when
  // switching away from it.
  EXPECT_FALSE(state_.options.base_url);
  EXPECT_FALSE(state_.options.api_key);
  EXPECT_EQ(state_.provider_name, "kimi");
  // Subagents follow the switch and use the new model too.
  EXPECT_EQ(agent().subagent_model, state_.model);
  EXPECT_NE(state_.model, model_);
  // The kimi provider brings the $web_search tool and loses web_reader.
  EXPECT_TRUE(has_tool("$web_search"));
  EXPECT_FALSE(has_tool("web_reader"));

  // The next run asks the new endpoint with its key and model.
  kimi.enqueue(agent_core::testing::text_reply("hi"));
  {
    // The agent is run only while its mutex is held, as the handler's callers do.
    std::lock_guard lock(state_.agent->mutex);
    ASSERT_TRUE(agent().run("hello", std::make_shared<platform::CancelFlag>(), state_.model));
  }
  ASSERT_EQ(kimi.requests().size(), 1u);
  EXPECT_EQ(kimi.requests()[0].json["model"], "kimi-for-coding");
  EXPECT_EQ(kimi.requests()[0].header("authorization"), "Bearer kimi-key");
  // The old endpoint gets nothing after the switch.
  EXPECT_TRUE(server_.requests().empty());

  // "/model" keeps the recorded provider.
  const SlashReply small = switch_to(std::nullopt, "moonshot-v1-8k");
  EXPECT_EQ(small, (SlashReply{false,
                               "Switched to provider=kimi model=moonshot-v1-8k (context "
                               "window 8192 tokens)."}));
  // The asserted numbers fit 90 percent of the 8192 window rounded down (7372) and half of it
  // (4096).
  EXPECT_EQ(agent().conversation.context_window(), 8192u);
  EXPECT_EQ(agent().conversation.max_tokens(), 7372u);
  EXPECT_EQ(agent().conversation.trim_target(), 4096u);
}

// Leaving a provider drops the key and base URL the options held for it; coming back finds them
// again as start-up did: the start-up provider's from the options, the configured provider's from
// the configuration.
TEST_F(ProviderSwitchTest, ComingBackFindsTheKeyStartUpHad) {
  test_support::FakeProvider& kimi = other_server_;
  // The start-up provider's access is its name, endpoint and key; the configuration names another
  // provider with a key of its own.
  state_.startup_access = {"openai", server_.base_url(), "test-key"};
  state_.config.provider = "kimi";
  state_.config.base_url = kimi.base_url();
  state_.config.api_key = "configured-key";
  // zai's key and endpoint come from the environment map only.
  env_vars_.set("ZAI_API_KEY", "zai-key");
  env_vars_.set("ZAI_BASE_URL", kimi.base_url());
  // Queues one reply, runs the agent under its lock and checks the authorization header of the
  // last request that endpoint received.
  const auto asks = [this](test_support::FakeProvider& server, std::string_view authorization) {
    server.enqueue(agent_core::testing::text_reply("hi"));
    {
      std::lock_guard lock(state_.agent->mutex);
      ASSERT_TRUE(agent().run("hello", std::make_shared<platform::CancelFlag>(), state_.model));
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("authorization"), authorization);
  };

  ASSERT_FALSE(switch_to("zai", std::nullopt).is_error);
  // Leaving openai drops the key the options held for it.
  EXPECT_FALSE(state_.options.api_key);
  ASSERT_FALSE(switch_to("kimi", std::nullopt).is_error);
  // Coming to the configured provider, the endpoint and key come from the configuration.
  EXPECT_EQ(state_.options.base_url, kimi.base_url());
  EXPECT_EQ(state_.options.api_key, "configured-key");
  // "/model" stays with the provider and its key.
  ASSERT_EQ(switch_to(std::nullopt, "moonshot-v1-8k").text,
            "Switched to provider=kimi model=moonshot-v1-8k (context window 8192 tokens).");
  asks(kimi, "Bearer configured-key");

  // Back at the start: its key and endpoint, and the provider's own model, not the one it had.
  ASSERT_EQ(switch_to("openai", std::nullopt).text,
            "Switched to provider=openai model=gpt-4o-mini (context window 128000 tokens).");
  // The endpoint and key come from startup_access, and the model is the provider's default,
  // gpt-4o-mini, not the test-model the options held at start-up.
  EXPECT_EQ(state_.options.base_url, server_.base_url());
  EXPECT_EQ(state_.options.api_key, "test-key");
  asks(server_, "Bearer test-key");
}

// "zai" is recorded as glm; with a key the GLM family's search and reader come along.
TEST_F(ProviderSwitchTest, GlmTakesItsWebClientsOnlyWithAKey) {
  env_vars_.set("ZAI_BASE_URL", server_.base_url());
  env_vars_.set("ZAI_API_KEY", "zai-key");
  // zai is recorded as glm, with model glm-5.2 and a window of 1048576 tokens.
  ASSERT_EQ(switch_to("zai", std::nullopt).text,
            "Switched to provider=glm model=glm-5.2 (context window 1048576 tokens).");
  EXPECT_EQ(state_.options.provider, "glm");
  EXPECT_TRUE(agent().web_search_client);
  EXPECT_TRUE(has_tool("web_reader"));
  EXPECT_FALSE(has_tool("$web_search"));
  // Changing only the model keeps glm and its web clients; glm-4.7 has a window of 200000.
  EXPECT_EQ(switch_to(std::nullopt, "glm-4.7").text,
            "Switched to provider=glm model=glm-4.7 (context window 200000 tokens).");

  // A key given for "zai" stays with the provider once it is recorded as "glm".
  env_vars_ = MapEnvironment({{"ZAI_BASE_URL", server_.base_url()}});
  state_.options.provider = "zai";
  state_.options.api_key = "given";
  ASSERT_FALSE(switch_to(std::nullopt, "glm-4.7").is_error);
  // The second switch runs with the provider already recorded as glm, so it checks that the key
  // given under "zai" survives that renaming.
  ASSERT_FALSE(switch_to(std::nullopt, "glm-4.7").is_error);
  EXPECT_EQ(state_.options.api_key, "given");

  // A key in the options alone is enough for the GLM web client.
  state_.options.api_key = "only-for-the-model";
  ASSERT_FALSE(switch_to("glm", std::nullopt).is_error);
  EXPECT_TRUE(agent().web_search_client);
  // With no key in the options or the environment, the web search client and the reader tool go
  // away.
  state_.options.api_key.reset();
  ASSERT_FALSE(switch_to("glm", std::nullopt).is_error);
  EXPECT_FALSE(agent().web_search_client);
  EXPECT_FALSE(has_tool("web_reader"));
}

// A smaller window evicts the history at once, before any request.
TEST_F(ProviderSwitchTest, ASmallerWindowEvictsAtOnce) {
  // Forty messages of 4000 characters each, alternating user and assistant.
  for (int i = 0; i < 40; ++i) {
    agent().conversation.push(
        Message::text(i % 2 ? Role::Assistant : Role::User, std::string(4000, 'x')));
  }
  // 29491 is 90 percent of gpt-4's 32768 window, rounded down, so the history starts out over that
  // limit.
  ASSERT_GT(agent().conversation.estimated_tokens(), 29491u);
  ASSERT_FALSE(switch_to(std::nullopt, "gpt-4").is_error);
  EXPECT_EQ(agent().conversation.context_window(), 32768u);
  // Eviction brings the estimate down to half the window, 16384, or below.
  EXPECT_LE(agent().conversation.estimated_tokens(), 16384u);
  // The eviction happens during the switch itself, with no model request.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace quorvel::cli
