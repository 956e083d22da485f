/*
 * Implements the "skill" tool. The constructor builds the tool's JSON schema once from the
 * registry, listing the skill names it holds at that moment. Each call reads the skill name and
 * the string arguments from the model's JSON, renders the prompt through the registry and returns
 * it as the tool's text. A per-object atomic counter caps how many calls of this tool object may
 * be in progress at once, and a successful render is also recorded in the active-skills store when
 * one was given.
 */
#include "agent_core/skills/skill_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <string>

#include "agent_core/planning/active_skills_store.h"
#include "agent_core/skills/skill_registry.h"

namespace quorvel::agent_core {

namespace {

conversation::Tool definition_for(const SkillRegistry& registry) {
  return conversation::Tool::make(
      "skill",
      "Invoke a reusable skill prompt. The rendered prompt is returned as text for the agent to "
      "act on.",
      {{"properties",
        {{"args",
          {{"additionalProperties", {{"type", "string"}}},
           {"description", "Arguments to substitute into {{placeholders}} in the skill prompt"},
           {"type", "object"}}},
         {"name",
          {{"description",
            fmt::format("Skill name. Available skills: {}", fmt::join(registry.names(), ", "))},
           {"type", "string"}}},
         {"thought",
          {{"description", "Optional reasoning for why this skill is being used"},
           {"type", "string"}}}}},
       {"required", {"name"}},
       {"type", "object"}});
}

// The string members of `args`; other values and an `args` that is not an object give nothing.
std::map<std::string, std::string> string_arguments(const nlohmann::json& arguments) {
  std::map<std::string, std::string> args;
  if (!arguments.is_object()) return args;
  const auto found = arguments.find("args");
  if (found == arguments.end() || !found->is_object()) return args;
  for (const auto& [key, value] : found->items()) {
    // Numbers, booleans and nested objects are dropped without notice, so any placeholder that
    // relies on them stays unreplaced in the rendered prompt.
    if (value.is_string()) args.emplace(key, value.get<std::string>());
  }
  return args;
}

}  // namespace

SkillTool::SkillTool(std::shared_ptr<const SkillRegistry> registry,
                     std::shared_ptr<ActiveSkillsStore> active_skills)
    : ToolHandler(definition_for(*registry)),
      registry_(std::move(registry)),
      active_skills_(std::move(active_skills)) {}

ToolOutput SkillTool::call(nlohmann::json arguments, const ToolContext& /*context*/,
                           const std::string& /*call_id*/,
                           const platform::CancelFlag& /*cancel*/) const {
  std::string name;
  if (arguments.is_object()) {
    const auto found = arguments.find("name");
    if (found != arguments.end() && found->is_string()) name = found->get<std::string>();
  }
  // A missing, non-string or empty name ends here, before the depth counter is touched.
  if (name.empty()) return ToolOutput::error("skill name is required");

  // fetch_add returns the count from before this call. With kMaxDepth 3, calls that see 0, 1 and 2
  // go on, while a fourth call in progress sees 3, undoes its own increment and is refused.
  if (depth_.fetch_add(1) >= kMaxDepth) {
    depth_.fetch_sub(1);
    return ToolOutput::error(fmt::format("maximum skill nesting depth ({}) exceeded", kMaxDepth));
  }
  // The guard's destructor gives the slot back on every return below, including the unknown-skill
  // error.
  struct Release {
    std::atomic<unsigned>& depth;
    ~Release() { depth.fetch_sub(1); }
  } release{depth_};

  auto args = string_arguments(arguments);
  auto rendered = registry_->render(name, args);
  // An unknown name is refused before anything is recorded in the active-skills store.
  if (!rendered) return ToolOutput::error("unknown skill: " + name);
  // The prompt is the answer whether or not the use could be written down.
  if (active_skills_) (void)active_skills_->activate(name, std::move(args));
  return ToolOutput::success(std::move(*rendered));
}

}  // namespace quorvel::agent_core
