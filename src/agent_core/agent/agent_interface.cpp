/*
 * Holds the agent's builders, setters for use between runs, registry edits, plan-mode access and
 * history edits. Every registry change goes through tool_registry->with, which runs a lambda under
 * the registry lock; a swap that must look atomic to a step happens inside one such call. History
 * edits end by rebuilding the set of announced deferred tools from the messages that remain.
 * Service handles stay on the agent and reach a context only through fill_service_handles.
 */
#include <algorithm>
#include <utility>

#include "agent_core/agent/agent.h"
#include "agent_core/context/tool_disclosure.h"
#include "agent_core/context/tool_selection_state.h"
#include "agent_core/skills/skill_tool.h"
#include "agent_core/subagents/agent_swarm_tool.h"
#include "agent_core/subagents/agent_tool.h"
#include "agent_core/tools/builtin/web_reader_tool.h"

namespace quorvel::agent_core {

using conversation::Message;
using conversation::Role;

namespace {
constexpr std::string_view kWebReaderName = "web_reader";
constexpr std::string_view kAgentToolName = "agent";
constexpr std::string_view kAgentSwarmToolName = "agent_swarm";
constexpr std::string_view kSkillToolName = "skill";
}  // namespace

Agent Agent::with_subagent_model(SharedAgentModel model) && {
  subagent_model = std::move(model);
  return std::move(*this);
}

Agent Agent::with_profiles(std::shared_ptr<const ProfileRegistry> profiles) && {
  set_profiles(std::move(profiles));
  return std::move(*this);
}

void Agent::set_profiles(std::shared_ptr<const ProfileRegistry> profiles) {
  // One lock for the whole swap, so no step ever sees the agent tools missing.
  tool_registry->with([&profiles](ToolRegistry& registry) {
    // Removing before registering is what moves the new tools to the end, because register_tool
    // replaces a tool of the same name in place.
    registry.remove(kAgentToolName);
    registry.remove(kAgentSwarmToolName);
    registry.register_tool(std::make_shared<SubagentTool>(profiles));
    registry.register_tool(std::make_shared<AgentSwarmTool>(profiles));
  });
}

Agent Agent::with_skills(std::shared_ptr<const SkillRegistry> skills) && {
  tool_registry->with([this, &skills](ToolRegistry& registry) {
    // Removing first sends the rebuilt skill tool to the registry's end. The lambda captures
    // `skills` by reference, so the shared pointer is moved into skill_registry only after the
    // lock call.
    registry.remove(kSkillToolName);
    registry.register_tool(std::make_shared<SkillTool>(skills, active_skills));
  });
  skill_registry = std::move(skills);
  return std::move(*this);
}

Agent Agent::with_plan_mode(bool on) && {
  // This writes to whichever flag object is current. A later with_shared_plan_mode swaps in the
  // other flag, and this value stays behind.
  plan_mode->store(on);
  return std::move(*this);
}

Agent Agent::with_shared_plan_mode(std::shared_ptr<std::atomic<bool>> flag) && {
  plan_mode = std::move(flag);
  // All three holders are repointed. If one kept the old flag, the policy and the tools could
  // disagree about plan mode.
  tool_context.plan_mode = plan_mode;
  permission_policy->set_plan_mode_flag(plan_mode);
  return std::move(*this);
}

Agent Agent::with_permission_mode(PermissionMode mode) && {
  // A fresh policy drops any handler and rules set before, so with_approval_handler and
  // with_policy_rules must come after this.
  permission_policy = permissions::PermissionPolicy::with_rejecting_handler(mode);
  permission_policy->set_plan_mode_flag(plan_mode);
  tool_context.permission_mode = mode;
  // The new policy holds no configured rules, so the tools see none either.
  tool_context.user_rules.reset();
  return std::move(*this);
}

Agent Agent::with_approval_handler(std::shared_ptr<permissions::ApprovalHandler> handler) && {
  permission_policy->set_approval_handler(std::move(handler));
  return std::move(*this);
}

Agent Agent::with_user_interaction(std::shared_ptr<conversation::UserInteraction> interaction) && {
  tool_context.user_interaction = std::move(interaction);
  return std::move(*this);
}

Agent Agent::with_policy_rules(const std::vector<permissions::PolicyRule>& rules) && {
  permission_policy->add_rules(rules);
  // The tool context's list grows with every call. For example, [r1] followed by [r2] gives the
  // tools [r1, r2]. The old list is copied, not edited, because the vector is held as const.
  auto all =
      tool_context.user_rules ? *tool_context.user_rules : std::vector<permissions::PolicyRule>{};
  all.insert(all.end(), rules.begin(), rules.end());
  tool_context.user_rules =
      std::make_shared<const std::vector<permissions::PolicyRule>>(std::move(all));
  return std::move(*this);
}

void Agent::set_event_sink(ToolEventSink sink) {
  event_sink = std::move(sink);
}

void Agent::set_permission_mode(PermissionMode mode) {
  // Unlike with_permission_mode, this keeps the policy object, so its handler, its rules and
  // tool_context.user_rules stay.
  permission_policy->set_mode(mode);
  tool_context.permission_mode = mode;
}

void Agent::set_subagent_model(SharedAgentModel model) {
  subagent_model = std::move(model);
}

void Agent::set_image_analyzer(std::shared_ptr<ImageAnalyzer> analyzer) {
  image_analyzer = std::move(analyzer);
}

void Agent::set_web_search_client(std::shared_ptr<WebSearchClient> client) {
  web_search_client = std::move(client);
}

void Agent::clear_web_search_client() {
  web_search_client.reset();
}

void Agent::set_web_reader(std::shared_ptr<WebReaderClient> client) {
  web_reader_client = std::move(client);
  tool_registry->with([](ToolRegistry& registry) {
    // The tool is registered only when absent, so a repeated call keeps the existing tool and its
    // place.
    if (!registry.get(kWebReaderName)) {
      registry.register_tool(std::make_shared<WebReaderTool>());
    }
  });
}

void Agent::clear_web_reader() {
  web_reader_client.reset();
  tool_registry->with([](ToolRegistry& registry) { registry.remove(kWebReaderName); });
}

void Agent::register_tool(ToolHandle tool) {
  tool_registry->with([&tool](ToolRegistry& registry) { registry.register_tool(std::move(tool)); });
}

void Agent::register_deferred_tool(ToolHandle tool) {
  tool_registry->with([&tool](ToolRegistry& registry) {
    // The name is read and marked deferred before `tool` is moved in the next statement.
    registry.defer(tool->name());
    registry.register_tool(std::move(tool));
  });
}

ToolHandle Agent::unregister_tool(std::string_view name) {
  return tool_registry->with([name](ToolRegistry& registry) { return registry.remove(name); });
}

void Agent::retain_tools(const std::set<std::string, std::less<>>& keep) {
  // Names are collected under one lock and then removed one lock each, so a step running between
  // the removals can still see some of them.
  auto doomed = tool_registry->with([&keep](ToolRegistry& registry) {
    std::vector<std::string> names;
    for (const auto& tool : registry.tools()) {
      if (!keep.contains(tool->name())) names.push_back(tool->name());
    }
    return names;
  });
  for (const auto& name : doomed) {
    tool_registry->with([&name](ToolRegistry& registry) { registry.remove(name); });
  }
}

ToolContext Agent::call_context() const {
  // The service handles are added to the copy only; the agent's own tool_context stays without
  // them.
  ToolContext context = tool_context;
  fill_service_handles(context);
  return context;
}

void Agent::fill_service_handles(ToolContext& context) const {
  context.subagent_model = subagent_model;
  context.image_analyzer = image_analyzer;
  context.web_search = web_search_client;
  context.web_reader = web_reader_client;
}

bool Agent::toggle_plan_mode() {
  const bool next = !plan_mode->load();
  plan_mode->store(next);
  return next;
}

bool Agent::plan_mode_on() const {
  return plan_mode->load();
}

void Agent::clear_history() {
  conversation.clear_history();
  announce_again_what_left_the_history();
}

std::size_t Agent::undo_last_turn() {
  const auto& history = conversation.history();
  // The history is searched from the back for the newest user message.
  const auto newest_user = std::find_if(history.rbegin(), history.rend(),
                                        [](const Message& m) { return m.role == Role::User; });
  // With no user message, nothing is cut and the announcements stay as they are.
  if (newest_user == history.rend()) return 0;
  // This converts the reverse position to a forward index. For [U, A, U, A], the newest U is one
  // step from rbegin, so rend minus it is 3, minus 1 gives index 2.
  const std::size_t removed =
      conversation.cut_history(static_cast<std::size_t>(history.rend() - newest_user - 1));
  announce_again_what_left_the_history();
  return removed;
}

void Agent::announce_again_what_left_the_history() {
  if (!tool_context.tool_selection) return;
  // The model knows of the deferred tools only through the announcements in the history; a tool
  // whose announcement went with the removed messages must be announced at the next step again.
  const std::vector<Message> projected = conversation.project_default();
  tool_context.tool_selection->with([&projected](ToolSelection& selection) {
    // The set is cleared and rebuilt from the default projection rather than pruned, so it holds
    // exactly the announcements still visible to the model.
    selection.announced.clear();
    tool_disclosure::apply_announcements(selection.announced, projected);
  });
}

void Agent::trim_context() {
  conversation.trim_to_target();
}

void Agent::restore_history(std::vector<Message> messages) {
  conversation.restore_history(std::move(messages));
  // Without a selection state, no announcements are folded in.
  if (tool_context.tool_selection) {
    tool_disclosure::restore_announced(conversation, *tool_context.tool_selection);
  }
}

}  // namespace quorvel::agent_core
