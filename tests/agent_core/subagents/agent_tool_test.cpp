/*
 * Exercises the subagent tool named "agent" against the scripted fake provider. Each test queues
 * replies on server_ and calls the tool through the fixture parent's ToolContext. It then checks
 * the returned ToolOutput, the requests the provider recorded, files in the work or config folder,
 * and the parent's background task manager. Inline runs answer with the subagent's last text.
 * Detached runs return at once with a task id and report through that task's output files and
 * notices. Argument order, profiles, inherited permissions, cancellation and the per-id record
 * files are each covered.
 */
#include "agent_core/subagents/agent_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/subagents/subagent_factory.h"
#include "agent_core/subagents/subagent_fixture.h"
#include "agent_core/subagents/subagent_records.h"
#include "conversation/records_line.h"
#include "lm_bridge/content_text.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::error_reply;
using testing::request_messages;
using testing::text_reply;
using testing::tool_call_reply;

// Collects the function names of a request body's "tools" array, in order. A body without "tools"
// falls back to an empty array, so it yields an empty list.
std::vector<std::string> offered_tools(const json& body) {
  std::vector<std::string> names;
  for (const auto& tool : body.value("tools", json::array())) {
    names.push_back(tool["function"]["name"].get<std::string>());
  }
  return names;
}

class AgentToolTest : public testing::SubagentTest {
 protected:
  // Both helpers build a fresh SubagentTool for every call, so nothing the tool holds carries from
  // one call to the next. Each runs under call id "call_1" with the fixture's single cancel flag.
  ToolOutput call(json arguments) { return call_with(ProfileRegistry::builtin(), arguments); }
  ToolOutput call_with(std::shared_ptr<const ProfileRegistry> profiles, json arguments) {
    SubagentTool tool(std::move(profiles));
    return tool.call(std::move(arguments), context(), "call_1", *cancel_);
  }
};

TEST_F(AgentToolTest, DefinitionListsTheProfiles) {
  Profile extra;
  extra.name = "reviewer";
  SubagentTool tool(std::make_shared<ProfileRegistry>(std::vector<Profile>{extra}));
  const auto& definition = tool.definition();
  EXPECT_EQ(definition.name, "agent");
  EXPECT_EQ(definition.parameters["required"], json::array({"prompt"}));
  // The profile description is built from the registry's names; with only "reviewer" registered,
  // the list is that one name.
  EXPECT_EQ(definition.parameters["properties"]["profile"]["description"],
            "Subagent personality/profile. Available profiles: reviewer");
  EXPECT_EQ(definition.parameters["properties"]["run_in_background"]["type"], "boolean");
  // The tool itself asks for no approval and reports no affected paths. Writes by its subagent are
  // still refused under plan mode and deny rules in the tests below.
  EXPECT_EQ(tool.approval_kind(json::object()), "silent");
  EXPECT_TRUE(tool.affected_paths(json{{"prompt", "x"}}).empty());
}

TEST_F(AgentToolTest, InlineSubagentAnswersWithItsLastTextAndLeavesTheParentsNotices) {
  // A pending notice is left on the parent first, so the check at the end can show that the inline
  // run does not drain the parent's notifications.
  leave_a_pending_notice();
  server_.enqueue(text_reply("done"));
  auto output = call({{"prompt", "look around"}, {"profile", "explore"}});
  EXPECT_EQ(output, ToolOutput::success("done"));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const json& messages = request_messages(requests[0]);
  // The subagent starts with only two messages: the profile's system prompt and the prompt
  // argument. Nothing from the parent's conversation is carried over.
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0]["content"], ProfileRegistry::builtin()->get("explore")->system_prompt);
  EXPECT_EQ(messages[1]["content"], "look around");
  const auto tools = offered_tools(requests[0].json);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "read_file"), tools.end());
  // The notice is still the parent's to read.
  EXPECT_EQ(manager().pending_count(), 1U);
}

TEST_F(AgentToolTest, ArgumentsAreCheckedInOrderBeforeAnythingRuns) {
  struct Case {
    json arguments;
    bool with_model;
    std::string error;
  };
  // The cases fix the order of checks. The prompt comes first, so an empty prompt beside an
  // unknown profile still reports the prompt. The profile name comes next: an empty string is
  // looked up as a name, and "Default" is unknown even with no model present. A non-string profile
  // such as 3 is not reported as unknown, and the call falls through to the missing-model error.
  const std::vector<Case> cases{
      {json::object(), true, "prompt is required"},
      {{{"prompt", ""}, {"profile", "nope"}}, true, "prompt is required"},
      {{{"prompt", 7}}, true, "prompt is required"},
      {{{"prompt", "x"}, {"profile", ""}}, true, "unknown profile: "},
      {{{"prompt", "x"}, {"profile", "Default"}}, false, "unknown profile: Default"},
      {{{"prompt", "x"}, {"profile", 3}}, false, "No LLM is available to run the subagent"},
  };
  for (const auto& c : cases) {
    context().subagent_model = c.with_model ? model_ : nullptr;
    EXPECT_EQ(call(c.arguments), ToolOutput::error(c.error)) << c.arguments.dump();
  }
  // None of the refused calls reaches the provider.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentToolTest, FailuresAndSilentAnswers) {
  server_.enqueue(error_reply(400, R"({"error":{"message":"bad request"}})"));
  auto failed = call({{"prompt", "x"}});
  EXPECT_TRUE(failed.is_error);
  // rfind(prefix, 0) == 0 is a prefix test: the provider's 400 reply surfaces as an LLM error
  // wrapped after "subagent failed: ".
  EXPECT_EQ(failed.text().rfind("subagent failed: LLM error: ", 0), 0U) << failed.text();

  server_.enqueue(text_reply(""));
  // A prompt of spaces is accepted, since only an empty or missing prompt is refused. An empty
  // reply becomes the placeholder text instead of an empty success.
  EXPECT_EQ(call({{"prompt", "   "}}), ToolOutput::success("(subagent returned no text)"));
}

TEST_F(AgentToolTest, AllowedToolsOfTheProfileRestrictTheSubagent) {
  Profile reader;
  reader.name = "reader";
  reader.allowed_tools = {"read_file"};
  server_.enqueue(text_reply("read"));
  auto output = call_with(std::make_shared<ProfileRegistry>(std::vector<Profile>{reader}),
                          {{"prompt", "x"}, {"profile", "reader"}});
  EXPECT_EQ(output.text(), "read");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  // The profile's allowed_tools list is offered exactly, with no other tools.
  EXPECT_EQ(offered_tools(requests[0].json), std::vector<std::string>{"read_file"});
  // This profile sets no system prompt, and the subagent receives the generic text shown.
  EXPECT_EQ(request_messages(requests[0])[0]["content"], "You are a helpful assistant subagent.");
}

TEST_F(AgentToolTest, TheParentsPlanModeHoldsEvenUnderBypass) {
  // Bypass plus plan mode on the parent. The subagent's write_file call must be refused: no file
  // appears, and the second request ends with a tool message saying it was rejected.
  parent_ = std::make_unique<Agent>(std::move(*parent_)
                                        .with_permission_mode(PermissionMode::BypassPermissions)
                                        .with_plan_mode(true));
  context().subagent_model = model_;
  server_.enqueue(tool_call_reply("w1", "write_file", R"({"path":"x.txt","content":"hi"})"));
  server_.enqueue(text_reply("tried"));
  EXPECT_EQ(call({{"prompt", "write it"}}).text(), "tried");
  EXPECT_FALSE(fs::exists(work() / "x.txt"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  const json& tool_message = request_messages(requests[1]).back();
  EXPECT_EQ(tool_message["role"], "tool");
  EXPECT_NE(tool_message["content"].get<std::string>().find("rejected"), std::string::npos)
      << tool_message.dump();
}

TEST_F(AgentToolTest, PlanModeSwitchedOnWhileTheSubagentRunsHoldsForItsNextCall) {
  parent_ = std::make_unique<Agent>(
      std::move(*parent_).with_permission_mode(PermissionMode::BypassPermissions));
  context().subagent_model = model_;
  server_.enqueue(tool_call_reply("w1", "write_file", R"({"path":"x.txt","content":"hi"})"));
  server_.enqueue(text_reply("tried"));
  // The parent enters plan mode after the subagent has started and before its call is decided.
  server_.on_request(
      [this](const test_support::RecordedRequest&) { parent_->plan_mode->store(true); });
  EXPECT_EQ(call({{"prompt", "write it"}}).text(), "tried");
  EXPECT_FALSE(fs::exists(work() / "x.txt"));
}

TEST_F(AgentToolTest, TheUsersDenyAndPromptRulesHoldInSubagentsUnderBypass) {
  permissions::PolicyRule deny_writes;
  deny_writes.tool = "write_file";
  deny_writes.action = permissions::PolicyAction::Deny;
  permissions::PolicyRule allow_all;
  allow_all.action = permissions::PolicyAction::Allow;
  // Deny write_file comes before allow-all. The deny must hold in the subagent even under bypass,
  // while the allow-all rule does not make it through.
  parent_ = std::make_unique<Agent>(std::move(*parent_)
                                        .with_permission_mode(PermissionMode::BypassPermissions)
                                        .with_policy_rules({deny_writes, allow_all}));
  ASSERT_TRUE(context().user_rules);
  EXPECT_EQ(context().user_rules->size(), 2U);
  context().subagent_model = model_;
  server_.enqueue(tool_call_reply("w1", "write_file", R"({"path":"x.txt","content":"hi"})"));
  server_.enqueue(text_reply("tried"));
  EXPECT_EQ(call({{"prompt", "write it"}}).text(), "tried");
  EXPECT_FALSE(fs::exists(work() / "x.txt"));

  // Only the refusing rules travel; a later mode change drops the configured rules.
  const Agent subagent = make_subagent(context(), "prompt");
  ASSERT_TRUE(subagent.tool_context.user_rules);
  EXPECT_EQ(*subagent.tool_context.user_rules, std::vector<permissions::PolicyRule>{deny_writes});
  // Rebuilding the parent with AcceptEdits leaves it with no user rules at all.
  parent_ = std::make_unique<Agent>(
      std::move(*parent_).with_permission_mode(PermissionMode::AcceptEdits));
  EXPECT_FALSE(parent_->tool_context.user_rules);
}

TEST_F(AgentToolTest, CancellingTheCallEndsTheInlineRun) {
  // The reply would wait 20 seconds before its headers. The canceller sets the flag once the
  // request has arrived, so the call must end through cancellation, not by waiting for the reply.
  auto slow = text_reply("late");
  slow.delay_before_head = std::chrono::seconds(20);
  server_.enqueue(slow);
  std::thread canceller([&] {
    EXPECT_TRUE(eventually([&] { return !server_.requests().empty(); }));
    cancel_->set();
  });
  auto output = call({{"prompt", "x"}});
  canceller.join();
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text(), "subagent failed: Agent loop interrupted");
}

TEST_F(AgentToolTest, RecordsAreWrittenAndResumedById) {
  // Records are stored under XDG_CONFIG_HOME, which SetUp points at the temp folder. The path is
  // quorvel/subagents/<agent_id>.jsonl, and a space is kept in the file name.
  const fs::path file = temp_.path() / "quorvel" / "subagents" / "rec one.jsonl";
  ASSERT_EQ(subagent_records_path("rec one"), file);

  server_.enqueue(text_reply("first answer"));
  // First call: a fresh run with id "rec one". Second call: a resume, so its request carries the
  // stored prompt and answer before the new prompt, four messages with the system prompt. Third
  // call: no resume, so it starts fresh with two messages. Fourth call: resume without an
  // agent_id, which has nothing to resume and also sends two.
  EXPECT_EQ(call({{"prompt", "first"}, {"agent_id", "rec one"}}).text(), "first answer");
  server_.enqueue(text_reply("second answer"));
  EXPECT_EQ(call({{"prompt", "second"}, {"agent_id", "rec one"}, {"resume", true}}).text(),
            "second answer");
  server_.enqueue(text_reply("fresh"));
  EXPECT_EQ(call({{"prompt", "third"}, {"agent_id", "rec one"}}).text(), "fresh");
  server_.enqueue(text_reply("ignored"));
  EXPECT_EQ(call({{"prompt", "fourth"}, {"resume", true}}).text(), "ignored");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4U);
  const json& resumed = request_messages(requests[1]);
  ASSERT_EQ(resumed.size(), 4U);
  EXPECT_EQ(resumed[1]["content"], "first");
  EXPECT_EQ(resumed[2]["content"], "first answer");
  EXPECT_EQ(resumed[3]["content"], "second");
  EXPECT_EQ(request_messages(requests[2]).size(), 2U);
  EXPECT_EQ(request_messages(requests[3]).size(), 2U);

  auto stored = load_subagent_records(file);
  ASSERT_TRUE(stored) << stored.error().display();
  // Six records ending with the third call's answer is more than any single run sends. The fresh
  // third run was therefore added to the same file, not written over it.
  ASSERT_EQ(stored->size(), 6U);
  EXPECT_EQ(lm_bridge::message_text((*stored)[5]), "fresh");
}

TEST_F(AgentToolTest, IdsThatCouldLeaveTheFolderAreRefused) {
  // Separators, a drive colon, a newline, a NUL and ".." anywhere in the id are all refused. This
  // happens before the subagents folder is created or any request is sent.
  for (const std::string& id :
       std::vector<std::string>{"../x", "a/b", "a\\b", "c:name", "a\nb", std::string("a\0b", 3),
                                std::string(".."), std::string("x..y")}) {
    auto output = call({{"prompt", "x"}, {"agent_id", id}});
    EXPECT_TRUE(output.is_error) << id;
    EXPECT_NE(output.text().find("invalid agent_id"), std::string::npos) << output.text();
  }
  EXPECT_FALSE(fs::exists(temp_.path() / "quorvel" / "subagents"));
  EXPECT_TRUE(server_.requests().empty());
  // An empty id, a space or a leading dot still map to a records path.
  for (const char* id : {"", "with space", ".hidden"}) {
    EXPECT_TRUE(subagent_records_path(id)) << id;
  }
}

TEST_F(AgentToolTest, ResumeReadsTolerantlyButRefusesADamagedLine) {
  const fs::path dir = temp_.path() / "quorvel" / "subagents";
  fs::create_directories(dir);
  const std::string user_line = conversation::records::encode_message_line(
      conversation::Message::text(conversation::Role::User, "old"));
  {
    // Blank lines, whitespace-only lines and CRLF endings around one valid record must load as
    // that single message.
    std::ofstream(dir / "tolerant.jsonl", std::ios::binary) << "\n   \n" << user_line << "\r\n\r\n";
  }
  auto messages = load_subagent_records(dir / "tolerant.jsonl");
  ASSERT_TRUE(messages) << messages.error().display();
  ASSERT_EQ(messages->size(), 1U);
  EXPECT_EQ(lm_bridge::message_text(messages->front()), "old");
  // A missing file loads as an empty history, not an error.
  EXPECT_TRUE(load_subagent_records(dir / "missing.jsonl")->empty());

  {
    std::ofstream(dir / "damaged.jsonl", std::ios::binary) << user_line << "\n"
                                                           << user_line << "\n{broken\n"
                                                           << user_line << "\n";
  }
  // One malformed line between valid ones refuses the whole resume as a configuration error, and
  // no request is sent.
  auto output = call({{"prompt", "x"}, {"agent_id", "damaged"}, {"resume", true}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text().rfind("failed to resume subagent records: Configuration error: ", 0), 0U)
      << output.text();
  EXPECT_TRUE(server_.requests().empty());

  server_.enqueue(text_reply("new"));
  // Resuming an id that has no file just starts fresh and creates the file.
  EXPECT_EQ(call({{"prompt", "x"}, {"agent_id", "fresh id"}, {"resume", true}}).text(), "new");
  EXPECT_TRUE(fs::exists(dir / "fresh id.jsonl"));
}

TEST_F(AgentToolTest, DetachedSubagentReportsThroughItsTask) {
  leave_a_pending_notice();
  server_.enqueue(text_reply("line one\nline two\n"));
  auto output = call({{"prompt", "x"}, {"agent_id", "bg job"}, {"run_in_background", true}});
  ASSERT_FALSE(output.is_error) << output.text();
  const std::string prefix = "Subagent detached as background task ";
  ASSERT_EQ(output.text().rfind(prefix, 0), 0U) << output.text();
  // The id is cut at the first '.', which works because the generated id has no dot. "bg job"
  // becomes "agent-bg-job-" followed by a suffix.
  const std::string id =
      output.text().substr(prefix.size(), output.text().find('.') - prefix.size());
  EXPECT_EQ(id.rfind("agent-bg-job-", 0), 0U) << id;
  EXPECT_EQ(output.text(), prefix + id + ". Use task_output to check progress.");

  ASSERT_TRUE(task_ended(id));
  EXPECT_EQ(manager().status(id), TaskStatus::Completed);
  const auto paths = manager().output_paths(id);
  ASSERT_TRUE(paths);
  EXPECT_EQ(file_text(paths->first), "line one\nline two\n");
  // Two notices are expected: the one left at the start plus the completion notice. The last one
  // names the task and carries the agent_id in CDATA.
  ASSERT_TRUE(eventually([&] { return manager().pending_count() == 2; }));
  const auto notices = manager().drain_notifications();
  EXPECT_NE(notices.back().find("title=\"Background task " + id + " completed\""),
            std::string::npos)
      << notices.back();
  EXPECT_NE(notices.back().find("<![CDATA[bg job]]>"), std::string::npos);
}

TEST_F(AgentToolTest, StoppingADetachedSubagentFailsIt) {
  auto slow = text_reply("late");
  slow.delay_before_head = std::chrono::seconds(20);
  server_.enqueue(slow);
  auto output = call({{"prompt", "x"}, {"run_in_background", true}});
  const std::string prefix = "Subagent detached as background task ";
  const std::string id =
      output.text().substr(prefix.size(), output.text().find('.') - prefix.size());
  // Without an agent_id, the task id is built from "subagent".
  EXPECT_EQ(id.rfind("agent-subagent-", 0), 0U) << id;
  ASSERT_TRUE(eventually([&] { return !server_.requests().empty(); }));
  EXPECT_TRUE(manager().stop(id));
  ASSERT_TRUE(task_ended(id));
  EXPECT_EQ(manager().status(id), TaskStatus::Failed);
  const auto paths = manager().output_paths(id);
  ASSERT_TRUE(paths);
  // A stopped run marks the task Failed and writes its error to the second output path. No first
  // output file is created.
  EXPECT_EQ(file_text(paths->second), "subagent failed: Agent loop interrupted\n");
  EXPECT_FALSE(fs::exists(paths->first));
}

}  // namespace
}  // namespace quorvel::agent_core
