/*
 * Tests the select_tools tool, which moves deferred tools into the session's loaded set so the
 * agent offers them to the model on later requests. Two helpers read which tool names a recorded
 * request offered. The fixture calls the registered select_tools directly and reads the shared
 * ToolSelection's loaded set. Cases cover the tool's definition, the reply for each kind of name,
 * input checks, a tool that outlives its agent, and a full run against a scripted server in which
 * the loaded tool appears from the next request on.
 */
#include "agent_core/planning/select_tools_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/agent/agent.h"
#include "agent_core/agent/agent_fixture.h"
#include "agent_core/context/tool_selection_state.h"
#include "agent_core/tools/scripted_tool.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;
using testing::AgentTest;
using testing::ScriptedTool;
using testing::text_reply;
using testing::tool_call_reply;

// Only the name is set, which is all a deferred registration needs here.
ToolHandle scripted(std::string name) {
  return std::make_shared<ScriptedTool>(ScriptedTool::Options{.name = std::move(name)});
}

// Returns function names in the order the request body lists them under "tools". A request with no
// "tools" key yields an empty list, so offers() then reports false.
std::vector<std::string> offered(const test_support::RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& tool : request.json.value("tools", json::array())) {
    names.push_back(tool["function"]["name"].get<std::string>());
  }
  return names;
}

bool offers(const test_support::RecordedRequest& request, const std::string& name) {
  const auto names = offered(request);
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SelectToolsTest : public AgentTest {
 protected:
  // Looks the tool up anew through the registry's locked accessor on each call, then calls it with
  // call id "c" and the fixture's cancel flag.
  ToolOutput select(const json& arguments) {
    const ToolHandle tool =
        agent_.tool_registry->with([](ToolRegistry& r) { return r.get("select_tools"); });
    return tool->call(arguments, agent_.tool_context, "c", cancel_);
  }
  // The set is returned by value, so assertions read a copy taken under the selection's lock and
  // hold no lock while they compare.
  std::set<std::string, std::less<>> loaded() {
    return agent_.tool_context.tool_selection->with([](ToolSelection& s) { return s.loaded; });
  }

  // A test may assign a fresh agent here to drop the one whose registry a tool context still
  // points at.
  Agent agent_ = make_agent();
  platform::CancelFlag cancel_;
};

TEST_F(SelectToolsTest, DefinitionAndTheScheduleItKeeps) {
  const ToolHandle tool =
      agent_.tool_registry->with([](ToolRegistry& r) { return r.get("select_tools"); });
  ASSERT_TRUE(tool);
  const json& parameters = tool->definition().parameters;
  EXPECT_EQ(parameters["additionalProperties"], false);
  EXPECT_EQ(parameters["required"], json::array({"names"}));
  EXPECT_EQ(parameters["properties"]["names"]["minItems"], 1);
  // With empty arguments the tool asks for no approval and reports Execute access on "/".
  EXPECT_EQ(tool->approval_kind(json::object()), "silent");
  EXPECT_EQ(tool->affected_paths(json::object()),
            (std::vector<PathAccess>{{PathAccessKind::Execute, "/"}}));
}

TEST_F(SelectToolsTest, LoadsKnownDeferredNamesAndReportsTheRest) {
  agent_.register_deferred_tool(scripted("mcp__s__alpha"));
  agent_.register_deferred_tool(scripted("mcp__s__beta"));
  struct Case {
    json names;
    ToolOutput output;
  };
  // Cases share state and run in order. The first loads alpha once despite the repeat, so the
  // second finds it already available. Known and unknown names together still succeed. Only
  // unknown names give an error whose lines come in byte order (space, then upper case, then lower
  // case), not in input order.
  const std::vector<Case> cases{
      {{"mcp__s__alpha", "mcp__s__alpha"}, ToolOutput::success("Loaded: mcp__s__alpha")},
      {{"mcp__s__alpha"}, ToolOutput::success("Already available: mcp__s__alpha")},
      {{"mcp__s__beta", "nope"},
       ToolOutput::success("Loaded: mcp__s__beta\nUnknown tool: nope. Pick from the latest "
                           "announced tools list.")},
      // Ordinary tools, other letter case and surrounding spaces are not deferred tools.
      {{"read_file", "MCP__S__ALPHA", " mcp__s__alpha"},
       ToolOutput::error("Unknown tool:  mcp__s__alpha. Pick from the latest announced tools "
                         "list.\nUnknown tool: MCP__S__ALPHA. Pick from the latest announced "
                         "tools list.\nUnknown tool: read_file. Pick from the latest announced "
                         "tools list.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select({{"names", c.names}}), c.output) << c.names.dump();
  }
  // Only the two real deferred names were loaded; the unknown names added nothing.
  EXPECT_EQ(loaded(), (std::set<std::string, std::less<>>{"mcp__s__alpha", "mcp__s__beta"}));

  // A loaded name whose tool has gone is unknown again, though it stays loaded.
  agent_.tool_registry->with([](ToolRegistry& r) {
    // The tool object goes, but the name is marked deferred again, so only the tool behind it is
    // missing.
    r.remove("mcp__s__beta");
    r.defer("mcp__s__beta");
  });
  // With no tool behind the name it counts as unknown, and a reply with only unknown names is an
  // error.
  EXPECT_TRUE(select({{"names", {"mcp__s__beta"}}}).is_error);
  EXPECT_EQ(loaded().count("mcp__s__beta"), 1u);
}

TEST_F(SelectToolsTest, InvalidInputAndAGoneRegistry) {
  agent_.register_deferred_tool(scripted("mcp__s__alpha"));
  // One message covers a missing key, a string, an empty array and an array holding no strings.
  const ToolOutput invalid =
      ToolOutput::error("Invalid input: 'names' must be a non-empty array of tool names.");
  for (const json& arguments : {json::object(), json{{"names", "mcp__s__alpha"}},
                                json{{"names", json::array()}}, json{{"names", {1, 2}}}}) {
    EXPECT_EQ(select(arguments), invalid) << arguments.dump();
  }
  // Non-string entries are passed over when a string sits beside them, so this still loads alpha.
  EXPECT_EQ(select({{"names", {1, "mcp__s__alpha"}}}),
            ToolOutput::success("Loaded: mcp__s__alpha"));

  const ToolHandle tool =
      agent_.tool_registry->with([](ToolRegistry& r) { return r.get("select_tools"); });
  // The context is copied before the agent is replaced, so the call below goes through a context
  // whose registry belonged to the old agent.
  const ToolContext context = agent_.tool_context;
  agent_ = make_agent();
  // Once that registry is gone the tool answers with this error and loads nothing.
  EXPECT_EQ(tool->call({{"names", {"x"}}}, context, "c", cancel_),
            ToolOutput::error("Tool registry is no longer available."));
}

TEST_F(SelectToolsTest, ALoadedToolIsOfferedFromTheNextRequestOn) {
  agent_.register_deferred_tool(scripted("mcp__s__alpha"));
  // Three scripted replies: the model selects alpha, calls it, then answers. Together they yield
  // exactly three requests.
  server_.enqueue(tool_call_reply("c1", "select_tools", R"({"names":["mcp__s__alpha"]})"));
  server_.enqueue(tool_call_reply("c2", "mcp__s__alpha", R"({})"));
  server_.enqueue(text_reply("done"));
  auto outcome = agent_.run("use alpha", std::make_shared<platform::CancelFlag>(), model_);
  ASSERT_TRUE(outcome) << outcome.error().display();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(offers(requests[0], "select_tools"));
  EXPECT_FALSE(offers(requests[0], "mcp__s__alpha"));
  // The announcement told the model of the tool before it asked for it.
  EXPECT_NE(testing::request_messages(requests[0]).dump().find("mcp__s__alpha"), std::string::npos);
  // In the second request alpha comes last among the offered tools.
  EXPECT_EQ(offered(requests[1]).back(), "mcp__s__alpha");
  // The third request's messages carry the call made to alpha in the second reply.
  EXPECT_NE(testing::request_messages(requests[2]).dump().find("mcp__s__alpha {}"),
            std::string::npos);

  // Without deferred tools select_tools is not offered at all.
  agent_.unregister_tool("mcp__s__alpha");
  server_.enqueue(text_reply("ok"));
  ASSERT_TRUE(agent_.run("again", std::make_shared<platform::CancelFlag>(), model_));
  // Only the last request is checked, as it belongs to the second run.
  EXPECT_FALSE(offers(server_.requests().back(), "select_tools"));
}

}  // namespace
}  // namespace quorvel::agent_core
