/*
 * Tests AgentSwarmTool, the agent_swarm tool, which runs count subagents on one prompt with a
 * chosen profile. It joins their answers in member order under numbered headers. The SubagentTest
 * fixture supplies a tool context, a fake server whose queued replies the members consume, and a
 * manager of pending notices. Later tests swap in a RoutingProvider that answers by the last
 * message, so swarms can call further swarms or agents. The tests cover the definition's bounds,
 * the forms count may take, failed members, the order of argument checks, thread release after
 * nested swarms, and nesting at most two levels below the main agent.
 */
#include "agent_core/subagents/agent_swarm_tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_core/subagents/agent_tool.h"
#include "agent_core/subagents/routing_provider.h"
#include "agent_core/subagents/subagent_factory.h"
#include "agent_core/subagents/subagent_fixture.h"
#include "lm_bridge/openai_compat_provider.h"
#include "support/fake_provider.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::error_reply;
using testing::text_reply;

class AgentSwarmToolTest : public testing::SubagentTest {
 protected:
  ToolOutput call(json arguments) {
    // A fresh tool over the builtin profiles for each call, using the fixture's context() and
    // cancel flag.
    AgentSwarmTool tool(ProfileRegistry::builtin());
    return tool.call(std::move(arguments), context(), "call_1", *cancel_);
  }
};

// Counts entries in /proc/self/task, one per thread of this process.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(AgentSwarmToolTest, DefinitionBoundsTheCount) {
  AgentSwarmTool tool(ProfileRegistry::builtin());
  const json& count = tool.definition().parameters["properties"]["count"];
  EXPECT_EQ(count["minimum"], 1);
  EXPECT_EQ(count["maximum"], 8);
  EXPECT_EQ(count["description"], "Number of subagents to spawn (max 8). Defaults to 3.");
  EXPECT_EQ(tool.definition().name, "agent_swarm");
}

TEST_F(AgentSwarmToolTest, MembersAnswerInMemberOrderAndLeaveTheParentsNotices) {
  // The notice belongs to the parent. It is still pending after the swarm, so members neither take
  // nor clear it.
  leave_a_pending_notice();
  for (int i = 0; i < 2; ++i) server_.enqueue(text_reply("done"));
  auto output = call({{"prompt", "same task"}, {"count", 2}, {"profile", "coder"}});
  EXPECT_EQ(output,
            ToolOutput::success("Swarm results from 2 subagents:\n--- Subagent 1 ---\ndone\n"
                                "--- Subagent 2 ---\ndone"))
      << output.text();
  for (const auto& request : server_.requests()) {
    const json& messages = testing::request_messages(request);
    // Each member sends only the profile's system prompt and the task, none of the parent's
    // conversation.
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0]["content"], ProfileRegistry::builtin()->get("coder")->system_prompt);
    EXPECT_EQ(messages[1]["content"], "same task");
  }
  EXPECT_EQ(manager().pending_count(), 1U);
}

TEST_F(AgentSwarmToolTest, CountArgumentForms) {
  struct Case {
    json count;
    std::size_t members;
  };
  // count is held to 1..8, so 0 gives 1 and 20 gives 8. The values 2.5, -1 and "2", and a missing
  // count, all give 3 members.
  const std::vector<Case> cases{{0, 1}, {20, 8}, {2.5, 3}, {-1, 3}, {"2", 3}, {nullptr, 3}};
  for (const auto& c : cases) {
    const std::size_t before = server_.requests().size();
    for (std::size_t i = 0; i < c.members; ++i) server_.enqueue(text_reply("ok"));
    json arguments{{"prompt", "x"}};
    if (!c.count.is_null()) arguments["count"] = c.count;
    auto output = call(arguments);
    EXPECT_EQ(output.text().rfind(fmt::format("Swarm results from {} subagents:", c.members), 0),
              0U)
        << c.count.dump() << ": " << output.text();
    // Each member asks the server once, so the new requests equal the member count.
    EXPECT_EQ(server_.requests().size() - before, c.members) << c.count.dump();
  }
}

TEST_F(AgentSwarmToolTest, FailedMembersAreListedAndTheCallStillSucceeds) {
  for (int i = 0; i < 2; ++i) {
    // A 400 reply fails each member. Its section holds the error with the member's zero-based
    // index under a one-based header, and the tool still reports success.
    server_.enqueue(error_reply(400, R"({"error":{"message":"bad request"}})"));
  }
  auto output = call({{"prompt", "x"}, {"count", 2}});
  EXPECT_FALSE(output.is_error);
  const std::string text = output.text();
  EXPECT_NE(text.find("--- Subagent 1 ---\n[subagent 0 failed: LLM error: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("--- Subagent 2 ---\n[subagent 1 failed: LLM error: "), std::string::npos)
      << text;

  // An empty answer is shown as "(no text)".
  server_.enqueue(text_reply(""));
  EXPECT_EQ(call({{"prompt", "x"}, {"count", 1}}).text(),
            "Swarm results from 1 subagents:\n--- Subagent 1 ---\n(no text)");
}

TEST_F(AgentSwarmToolTest, ArgumentsAreCheckedInOrder) {
  struct Case {
    json arguments;
    bool with_model;
    std::string error;
  };
  // The prompt is checked first, then whether a model is available, then the profile name. An
  // unknown profile with no model reports the missing model; only with a model does "unknown
  // profile" appear.
  const std::vector<Case> cases{
      {{{"prompt", ""}}, false, "prompt is required"},
      {{{"prompt", "x"}, {"profile", "nope"}},
       false,
       "No LLM is available to run the subagent swarm"},
      {{{"prompt", "x"}, {"profile", ""}}, true, "unknown profile: "},
  };
  for (const auto& c : cases) {
    // Each case sets or clears the model on the shared context.
    context().subagent_model = c.with_model ? model_ : nullptr;
    EXPECT_EQ(call(c.arguments), ToolOutput::error(c.error)) << c.arguments.dump();
  }
  // No refused call reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

// Eight members that each run a swarm of eight: 72 subagents in flight at once. Every thread
// that this starts has ended when the call returns.
TEST_F(AgentSwarmToolTest, NestedSwarmsFinishAndReleaseTheirThreads) {
  // Returns the last message's content when it is a string, otherwise an empty string.
  auto last_text = [](const json& request) {
    const json& messages = request.at("messages");
    return messages.back().value("content", json()).is_string()
               ? messages.back()["content"].get<std::string>()
               : std::string();
  };
  // A request ending in a tool result gets "merged". The prompt "level one" gets an agent_swarm
  // call with count 8, and anything else gets "leaf".
  testing::RoutingProvider provider([&](const json& request) {
    const json& last = request.at("messages").back();
    if (last.value("role", "") == "tool") {
      return test_support::sse_body(
          {test_support::text_chunk("merged"), test_support::finish_chunk("stop")});
    }
    if (last_text(request) == "level one") {
      return test_support::sse_body(
          {test_support::tool_call_chunk(0, "call_swarm", "agent_swarm",
                                         R"({"prompt":"level two","count":8})"),
           test_support::finish_chunk("tool_calls")});
    }
    return test_support::sse_body(
        {test_support::text_chunk("leaf"), test_support::finish_chunk("stop")});
  });
  // Wraps an OpenAI-compatible provider pointed at the routing server as the subagents' model.
  auto provider_model =
      std::make_shared<LlmAdapter>(std::move(*lm_bridge::OpenAiCompatProvider::create(
          "test-model", provider.base_url(), std::string("test-key"), std::chrono::seconds(30))));
  context().subagent_model = provider_model;

  // The server starts its workers once it listens; a first small swarm lets that settle.
  EXPECT_EQ(call({{"prompt", "warm up"}, {"count", 1}}).text(),
            "Swarm results from 1 subagents:\n--- Subagent 1 ---\nleaf");
  // Threads are counted after the warm-up, so the server's own workers are part of the baseline.
  const std::size_t before = thread_count();
  auto output = call({{"prompt", "level one"}, {"count", 8}});
  std::string expected = "Swarm results from 8 subagents:";
  for (int i = 1; i <= 8; ++i) expected += fmt::format("\n--- Subagent {} ---\nmerged", i);
  EXPECT_EQ(output.text(), expected);
  // 81 requests: one for the warm-up, eight for level one, 64 leaves from the eight nested swarms,
  // and eight follow-ups after their tool results.
  EXPECT_EQ(provider.requests(), 1 + 8 + 64 + 8);
  // Threads of the tool calls' runners may still be winding down a moment after their results.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }))
      << before << " threads before, " << thread_count() << " after";
}

// The main agent's subagent starts a swarm; the swarm's members, two levels down, may start no
// subagent of their own: their agent and agent_swarm calls get the nesting error, which each
// agent above passes up in its answer.
TEST_F(AgentSwarmToolTest, SubagentsNestAtMostTwoLevelsBelowTheMainAgent) {
  // Counts requests from agents three levels down; it must stay zero.
  std::atomic<int> third_level{0};
  // After a tool result the reply echoes the result text, so a refusal passes unchanged up through
  // each level's answer.
  testing::RoutingProvider provider([&](const json& request) {
    const json& last = request.at("messages").back();
    const std::string content = last.value("content", json()).is_string()
                                    ? last["content"].get<std::string>()
                                    : last.value("content", json()).dump();
    if (last.value("role", "") == "tool") {
      return test_support::sse_body(
          {test_support::text_chunk(content), test_support::finish_chunk("stop")});
    }
    std::string call;
    if (content == "level one") {
      call = test_support::tool_call_chunk(0, "c1", "agent_swarm",
                                           R"({"prompt":"level two","count":2})");
    } else if (content == "level two") {
      call = test_support::tool_call_chunk(0, "c2", "agent", R"({"prompt":"level three"})");
    } else if (content == "level two, swarm") {
      call = test_support::tool_call_chunk(0, "c3", "agent_swarm",
                                           R"({"prompt":"level three","count":2})");
    } else {
      ++third_level;
      return test_support::sse_body(
          {test_support::text_chunk("too deep"), test_support::finish_chunk("stop")});
    }
    return test_support::sse_body({call, test_support::finish_chunk("tool_calls")});
  });
  context().subagent_model =
      std::make_shared<LlmAdapter>(std::move(*lm_bridge::OpenAiCompatProvider::create(
          "test-model", provider.base_url(), std::string("test-key"), std::chrono::seconds(30))));

  const std::string refusal(kSubagentNestingLimitText);
  SubagentTool agent(ProfileRegistry::builtin());
  // The subagent at depth 1 calls a swarm of 2. Each member, at depth 2, calls agent, gets the
  // nesting refusal and echoes it, so both sections hold the refusal.
  auto output = agent.call({{"prompt", "level one"}}, context(), "call_1", *cancel_);
  EXPECT_EQ(output.text(), "Swarm results from 2 subagents:\n--- Subagent 1 ---\n" + refusal +
                               "\n--- Subagent 2 ---\n" + refusal);
  // A swarm two levels down is refused the same way.
  ToolContext second_level = context();
  // With depth 1 here, this swarm's member runs at depth 2, like the members above, so its own
  // agent_swarm call is refused too.
  second_level.subagent_depth = 1;
  output =
      AgentSwarmTool(ProfileRegistry::builtin())
          .call({{"prompt", "level two, swarm"}, {"count", 1}}, second_level, "call_2", *cancel_);
  EXPECT_EQ(output.text(), "Swarm results from 1 subagents:\n--- Subagent 1 ---\n" + refusal);
  EXPECT_EQ(third_level.load(), 0);
  // The first run makes 1 subagent request, 2 per member for two members, and 1 follow-up; the
  // second swarm's single member makes 2: 8 in all.
  EXPECT_EQ(provider.requests(), 1 + 2 * 2 + 1 + 2);

  // make_subagent gives the child one more than the context's depth, so 1 becomes 2.
  EXPECT_EQ(make_subagent(second_level, "p").tool_context.subagent_depth, 2U);
}

}  // namespace
}  // namespace quorvel::agent_core
