/*
 * Tests SkillTool, the "skill" tool, which renders a named skill from a shared SkillRegistry and
 * records each accepted use in an ActiveSkillsStore. The store keeps a JSON file beside the run
 * record. The fixture points the store at a file in a TempDir, calls the tool with a fixed call
 * id, and tests read the file back with ActiveSkills::load. A session test shows an agent opened
 * with session_sidecars recording into the session's own file, and a later with_skills replacing
 * the tool.
 */
#include "agent_core/skills/skill_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/agent/agent.h"
#include "agent_core/agent/agent_fixture.h"
#include "agent_core/agent/agent_session.h"
#include "agent_core/context/context_fixture.h"
#include "agent_core/planning/active_skills_store.h"
#include "agent_core/skills/skill_registry.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using skills::Skill;
using testing::TempDir;

// SkillTool and Agent::with_skills both take the registry as a shared pointer to const.
std::shared_ptr<const SkillRegistry> registry_of(std::vector<Skill> skills) {
  return std::make_shared<const SkillRegistry>(std::move(skills));
}

class SkillToolTest : public ::testing::Test {
 protected:
  // The file is written only after an accepted call, as RefusedCallsRecordNothing shows.
  SkillToolTest() {
    conversation::ActiveSkills record;
    record.path = file();
    active_ = std::make_shared<ActiveSkillsStore>(std::move(record));
  }

  fs::path file() const { return temp_.path() / "run.jsonl.skills.json"; }
  ToolOutput call(const SkillTool& tool, json arguments) {
    return tool.call(std::move(arguments), context_, "call_1", cancel_);
  }

  TempDir temp_;
  std::shared_ptr<ActiveSkillsStore> active_;
  ToolContext context_;
  platform::CancelFlag cancel_;
};

TEST_F(SkillToolTest, DefinitionListsEverySkillInByteOrder) {
  SkillTool tool(registry_of({Skill{"review", ""}, Skill{"Deploy", ""}, Skill{"audit", ""}}),
                 active_);
  const auto& definition = tool.definition();
  EXPECT_EQ(definition.name, "skill");
  // Only name is required; args is an object whose values must be strings.
  EXPECT_EQ(definition.parameters["required"], json::array({"name"}));
  EXPECT_EQ(definition.parameters["properties"]["name"]["description"],
            "Skill name. Available skills: Deploy, audit, review");
  EXPECT_EQ(definition.parameters["properties"]["args"]["additionalProperties"],
            json({{"type", "string"}}));
  // Calls are approved silently and touch no paths.
  EXPECT_EQ(tool.approval_kind(json::object()), "silent");
  EXPECT_TRUE(tool.affected_paths(json::object()).empty());

  // With no skills, nothing follows the colon in the name description.
  SkillTool empty(registry_of({}), active_);
  EXPECT_EQ(empty.definition().parameters["properties"]["name"]["description"],
            "Skill name. Available skills: ");
}

TEST_F(SkillToolTest, RendersWithStringArgumentsAndRecordsTheUse) {
  SkillTool tool(registry_of({Skill{"review", "Check {{a}} and {{b}}."}, Skill{"blank", ""}}),
                 active_);
  // The non-string a: 1 is dropped, leaving {{a}} in place, and the extra key thought is ignored.
  // The record keeps only b.
  EXPECT_EQ(call(tool, {{"name", "review"}, {"args", {{"a", 1}, {"b", "two"}}}, {"thought", "x"}}),
            ToolOutput::success("Check {{a}} and two."));
  // args that are not an object render with no substitutions rather than failing, and are recorded
  // as empty args.
  for (const json& args : {json("a=1"), json::array({"two"})}) {
    EXPECT_EQ(call(tool, {{"name", "review"}, {"args", args}}),
              ToolOutput::success("Check {{a}} and {{b}}."));
  }
  EXPECT_EQ(call(tool, {{"name", "blank"}}), ToolOutput::success(""));

  const auto recorded = conversation::ActiveSkills::load(file());
  ASSERT_TRUE(recorded);
  // Four accepted calls give four activations, in call order.
  ASSERT_EQ(recorded->activations.size(), 4u);
  EXPECT_EQ(recorded->activations[0].name, "review");
  EXPECT_EQ(recorded->activations[0].args, (std::map<std::string, std::string>{{"b", "two"}}));
  EXPECT_TRUE(recorded->activations[1].args.empty());
  EXPECT_EQ(recorded->activations[3].name, "blank");
}

TEST_F(SkillToolTest, RefusedCallsRecordNothing) {
  SkillTool tool(registry_of({Skill{"review", "x"}}), active_);
  struct Case {
    json arguments;
    std::string error;
  };
  // A missing, empty or non-string name, or arguments that are not an object, give the same error.
  // Names must match exactly, so the leading space stays in the unknown-skill message.
  const std::vector<Case> cases{
      {json::object(), "skill name is required"},
      {{{"name", ""}}, "skill name is required"},
      {{{"name", 7}}, "skill name is required"},
      {json::array(), "skill name is required"},
      {{{"name", "Review"}}, "unknown skill: Review"},
      {{{"name", " review"}}, "unknown skill:  review"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(tool, c.arguments), ToolOutput::error(c.error)) << c.arguments.dump();
  }
  // No call above was accepted, so the record file was never created.
  EXPECT_FALSE(fs::exists(file()));
  // Refused calls leave no count behind: calls one after another never reach the depth limit.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(call(tool, {{"name", "review"}}).is_error);
}

using SkillSessionTest = testing::AgentTest;

TEST_F(SkillSessionTest, AToolRegisteredBeforeTheSessionRecordsIntoTheSessionsFile) {
  // with_skills registers the tool before session_sidecars::open sets the record path. The tool
  // still writes to the session path with .skills.json appended.
  Agent agent = make_agent().with_skills(registry_of({Skill{"review", "Look at {{file}}."}}));
  const fs::path records = work_dir() / "session.jsonl";
  platform::CancelFlag cancel;
  agent = session_sidecars::open(std::move(agent), records);
  const ToolHandle tool = agent.tool_registry->with([](ToolRegistry& r) { return r.get("skill"); });
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->call({{"name", "review"}, {"args", {{"file", "a.c"}}}}, agent.tool_context,
                       "call_1", cancel),
            ToolOutput::success("Look at a.c."));
  const auto recorded = conversation::ActiveSkills::load(work_dir() / "session.jsonl.skills.json");
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->activations.size(), 1u);
  EXPECT_EQ(recorded->activations[0].args.at("file"), "a.c");

  // A second registry replaces the tool; the agent keeps the new registry.
  auto second = registry_of({Skill{"other", ""}});
  // A second with_skills leaves one tool named skill, now last in the tool list.
  agent = std::move(agent).with_skills(second);
  EXPECT_EQ(agent.skill_registry, second);
  const auto names = agent.tool_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "skill"), 1);
  EXPECT_EQ(names.back(), "skill");
}

}  // namespace
}  // namespace quorvel::agent_core
