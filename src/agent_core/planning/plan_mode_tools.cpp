/*
 * Two tools switch the calling agent's shared plan-mode flag on and off and echo the model's
 * summary back. Both use the same one-field schema and read the summary leniently, so neither call
 * can fail on its arguments. Entering plan mode runs without approval, while exiting reports its
 * own approval kind.
 */
#include "agent_core/planning/plan_mode_tools.h"

#include <fmt/format.h>

namespace quorvel::agent_core {

namespace {

// There is no required list, so a call with no summary at all still matches the schema.
nlohmann::json summary_schema(std::string_view description) {
  return {{"properties", {{"summary", {{"description", description}, {"type", "string"}}}}},
          {"type", "object"}};
}

// A non-object argument, a missing summary or a non-text summary all yield the fallback text
// rather than an error.
std::string summary_of(const nlohmann::json& arguments) {
  if (arguments.is_object()) {
    const auto found = arguments.find("summary");
    if (found != arguments.end() && found->is_string()) return found->get<std::string>();
  }
  return "No summary provided.";
}

// With no flag in the context this does nothing, and the caller still returns its success text;
// the old value returned by exchange is discarded.
void store_plan_mode(const ToolContext& context, bool on) {
  if (context.plan_mode) context.plan_mode->exchange(on);
}

}  // namespace

EnterPlanModeTool::EnterPlanModeTool()
    : ToolHandler(conversation::Tool::make(
          "enter_plan_mode",
          "Enter plan mode. In plan mode, every write or execute tool requires explicit user "
          "approval before running. Use this when you need to propose a multi-step plan and get "
          "user buy-in before acting.",
          summary_schema("Optional summary of the plan you are proposing"))) {}

ToolOutput EnterPlanModeTool::call(nlohmann::json arguments, const ToolContext& context,
                                   const std::string& /*call_id*/,
                                   const platform::CancelFlag& /*cancel*/) const {
  store_plan_mode(context, true);
  return ToolOutput::success(fmt::format(
      "Entered plan mode. Write and execute tools now require explicit approval.\nPlan summary: {}",
      summary_of(arguments)));
}

ExitPlanModeTool::ExitPlanModeTool()
    : ToolHandler(conversation::Tool::make(
          "exit_plan_mode",
          "Exit plan mode and return to normal autonomous execution. Provide a brief summary of "
          "what was accomplished.",
          summary_schema("Summary of completed work"))) {}

// Arguments are ignored, so every exit_plan_mode call has the same approval kind.
std::string ExitPlanModeTool::approval_kind(const nlohmann::json& /*arguments*/) const {
  return std::string(kApprovalExitPlanMode);
}

ToolOutput ExitPlanModeTool::call(nlohmann::json arguments, const ToolContext& context,
                                  const std::string& /*call_id*/,
                                  const platform::CancelFlag& /*cancel*/) const {
  // The flag is cleared before the message is built, so the mode has already changed by the time
  // the model reads the result.
  store_plan_mode(context, false);
  return ToolOutput::success(fmt::format(
      "Exited plan mode. Normal execution resumed.\nCompleted summary: {}", summary_of(arguments)));
}

}  // namespace quorvel::agent_core
