/*
 * Checks the enter and exit plan mode tools: their names, schemas and approval kinds, and that
 * each call sets or clears the context's plan_mode flag and echoes the optional summary.
 */
#include "agent_core/planning/plan_mode_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;

TEST(PlanModeTools, DefinitionsAndApprovalKinds) {
  EnterPlanModeTool enter;
  ExitPlanModeTool exit;
  EXPECT_EQ(enter.definition().name, "enter_plan_mode");
  EXPECT_EQ(exit.definition().name, "exit_plan_mode");
  for (const ToolHandler* tool :
       {static_cast<const ToolHandler*>(&enter), static_cast<const ToolHandler*>(&exit)}) {
    const json& parameters = tool->definition().parameters;
    EXPECT_EQ(parameters["properties"]["summary"]["type"], "string");
    // summary is optional, so the schema lists nothing as required.
    EXPECT_FALSE(parameters.contains("required"));
    // Neither tool reports any file it would touch.
    EXPECT_TRUE(tool->affected_paths(json::object()).empty());
  }
  EXPECT_EQ(enter.approval_kind(json::object()), "silent");
  // Leaving plan mode has its own approval kind, while entering is silent.
  EXPECT_EQ(exit.approval_kind(json::object()), "exit_plan_mode");
}

TEST(PlanModeTools, SwitchTheFlagAndEchoTheSummary) {
  EnterPlanModeTool enter;
  ExitPlanModeTool exit;
  ToolContext context;
  platform::CancelFlag cancel;
  struct Case {
    json arguments;
    std::string summary;
  };
  // An absent, null or numeric summary, and arguments that are not an object, all give the
  // fallback text. An empty string is echoed empty, and quotes, newlines and non-ASCII text pass
  // through unchanged.
  const std::vector<Case> cases{
      {json::object(), "No summary provided."},
      {{{"summary", nullptr}}, "No summary provided."},
      {{{"summary", 3}}, "No summary provided."},
      {json::array({"x"}), "No summary provided."},
      {{{"summary", ""}}, ""},
      {{{"summary", "say \"hi\"\nthen \u00e9"}}, "say \"hi\"\nthen \u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    // Entering twice and leaving twice are answered alike.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(enter.call(c.arguments, context, "c", cancel),
                ToolOutput::success("Entered plan mode. Write and execute tools now require "
                                    "explicit approval.\nPlan summary: " +
                                    c.summary));
      // The tool sets the plan_mode flag in the shared context, which is read here through load().
      EXPECT_TRUE(context.plan_mode->load());
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(exit.call(c.arguments, context, "c", cancel),
                ToolOutput::success("Exited plan mode. Normal execution resumed.\nCompleted "
                                    "summary: " +
                                    c.summary));
      EXPECT_FALSE(context.plan_mode->load());
    }
  }
}

}  // namespace
}  // namespace quorvel::agent_core
