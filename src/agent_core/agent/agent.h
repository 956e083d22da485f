#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "agent_core/agent_loop/agent_error.h"
#include "agent_core/agent_loop/llm_adapter.h"
#include "agent_core/agent_loop/retry.h"
#include "agent_core/agent_loop/turn_types.h"
#include "agent_core/context/conversation_context.h"
#include "agent_core/permissions/approval.h"
#include "agent_core/permissions/permission_mode.h"
#include "agent_core/permissions/permission_policy.h"
#include "agent_core/permissions/policy_rule.h"
#include "agent_core/tools/tool_handler.h"
#include "agent_core/tools/tool_registry.h"
#include "conversation/message.h"

namespace quorvel::platform {
class Clock;
}

namespace quorvel::conversation {
class UserInteraction;
}

namespace quorvel::agent_core {

inline constexpr std::string_view kAgentLogTarget = "agent_core::agent";

class ActiveSkillsStore;
class ProfileRegistry;
class SkillRegistry;

// The assembled agent: one conversation, the context every tool call sees, the permission state,
// the shared tool registry with the built-in tools, and the optional callbacks and service
// handles. It is used by one thread at a time (the front end keeps it behind a mutex; a subagent
// owns it outright); what it shares with others lives behind shared handles with locks of their
// own.
//
// Builders (`with_...`) take the agent by value while it is assembled; the other operations work
// in place between runs. Members are public because the front end and the subagent tools set a
// few of them directly (`max_turns`, the tool context's search URL and allowed folders).
class Agent {
 public:
  static constexpr std::uint32_t kDefaultMaxTurns = 100;
  // Turns of one run: the input's and at most four goal continuations.
  static constexpr std::uint32_t kMaxPasses = 5;
  static constexpr std::uint64_t kSubagentContextWindow = 128000;

  // A complete agent with fresh stores, the built-in tools, plan mode off and the default
  // permission mode with a handler that refuses every request. Two agents share nothing.
  Agent(std::filesystem::path working_dir, std::string system_prompt, std::uint64_t context_window);
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // Runs one input: the pending scheduled-job and background notices enter the history first,
  // then one turn on the input and, while a goal stays active and within its budgets, turns that
  // continue it, at most kMaxPasses in all. Each message reaches the records file as soon as it is
  // final: what a step starts from before its model request, a tool batch with its calls once
  // it has answered, a final answer when it arrives. Gives the last turn's outcome. A run that
  // fails leaves what it could not write queued; the next write takes it, once and in order.
  [[nodiscard]] tl::expected<TurnOutcome, AgentError> run(std::string_view input,
                                                          CancelHandle cancel,
                                                          SharedAgentModel model,
                                                          StreamSinks sinks = {});

  // ---- Builders -------------------------------------------------------------------------------

  // Replaces the cron store with the jobs of `path`. A file that cannot be loaded is set aside
  // (NAME.bad-<UTC>) with a warning, so the empty store bound to the path in its place cannot
  // overwrite the stored jobs with its first new one.
  [[nodiscard]] Agent with_cron_store(const std::filesystem::path& path) &&;
  [[nodiscard]] Agent with_subagent_model(SharedAgentModel model) &&;
  // Rebuilds the agent and agent_swarm tools on these profiles; they move to the end of the
  // registry.
  [[nodiscard]] Agent with_profiles(std::shared_ptr<const ProfileRegistry> profiles) &&;
  // Rebuilds the skill tool on these skills and the agent's active skills; it moves to the end
  // of the registry. The agent keeps the registry.
  [[nodiscard]] Agent with_skills(std::shared_ptr<const SkillRegistry> skills) &&;
  // Rebuilds the background task manager on the same tasks root with this running limit (0: no
  // limit) and gives it a fresh in-memory cron store: must come before with_cron_store.
  [[nodiscard]] Agent with_background_limit(std::size_t limit) &&;
  [[nodiscard]] Agent with_plan_mode(bool on) &&;
  // Reads and switches plan mode through `flag` from now on, in the agent, its tool context and
  // its policy alike: a subagent takes its parent's, so plan mode reaches it while it runs.
  [[nodiscard]] Agent with_shared_plan_mode(std::shared_ptr<std::atomic<bool>> flag) &&;
  // A new policy for the mode with the built-in rules only and a refusing handler: must come
  // before with_approval_handler and with_policy_rules.
  [[nodiscard]] Agent with_permission_mode(PermissionMode mode) &&;
  [[nodiscard]] Agent with_approval_handler(
      std::shared_ptr<permissions::ApprovalHandler> handler) &&;
  [[nodiscard]] Agent with_user_interaction(
      std::shared_ptr<conversation::UserInteraction> interaction) &&;
  [[nodiscard]] Agent with_policy_rules(const std::vector<permissions::PolicyRule>& rules) &&;

  // ---- Between runs ---------------------------------------------------------------------------

  void set_event_sink(ToolEventSink sink);
  // Both copies of the mode, the policy's and the tool context's; rules and handler stay.
  void set_permission_mode(PermissionMode mode);
  // Replaces the agent and agent_swarm tools with ones built on these profiles, in one lock.
  void set_profiles(std::shared_ptr<const ProfileRegistry> profiles);
  void set_subagent_model(SharedAgentModel model);
  void set_image_analyzer(std::shared_ptr<ImageAnalyzer> analyzer);
  void set_web_search_client(std::shared_ptr<WebSearchClient> client);
  void clear_web_search_client();
  // Also registers the web_reader tool unless one is registered already.
  void set_web_reader(std::shared_ptr<WebReaderClient> client);
  // Also removes the web_reader tool.
  void clear_web_reader();

  // A tool of the same name is replaced in place.
  void register_tool(ToolHandle tool);
  // Offered to the model only once select_tools loads it.
  void register_deferred_tool(ToolHandle tool);
  ToolHandle unregister_tool(std::string_view name);
  // Removes every tool whose name is not in `keep`, one lock at a time.
  void retain_tools(const std::set<std::string, std::less<>>& keep);
  // Registry order; without an active goal update_goal and set_goal_budget are left out.
  [[nodiscard]] std::vector<std::string> tool_names() const;
  // What a call of this agent sees, the service handles included, for the front end to run a
  // tool with directly. The copy shares every store with the agent, so the agent need not be
  // held while the tool runs.
  [[nodiscard]] ToolContext call_context() const;

  // Stores and gives the negation of the plan-mode flag.
  bool toggle_plan_mode();
  [[nodiscard]] bool plan_mode_on() const;

  [[nodiscard]] bool has_active_goal() const;
  // "Continue pursuing the active goal: {objective}" while a goal is active.
  [[nodiscard]] std::optional<std::string> goal_continuation_prompt() const;
  // Pending scheduled-job notices plus pending background-task notices.
  [[nodiscard]] std::size_t pending_activity_count() const;
  // Whether unattended work remains: an active goal, pending job notices, a scheduled job made by
  // this process with a time to come, or pending background notices.
  [[nodiscard]] bool has_pending_activity() const;
  // Whether something this process runs can still queue a notice: a background task whose
  // notice is not queued yet, or a scheduled job this process made with a time still to come
  // (the cron file's other jobs belong to other runs and projects). An active goal alone
  // does not count: nothing wakes it without a run.
  [[nodiscard]] bool awaits_activity() const;

  // An empty history; the next persist writes the next run's messages after the old lines. Both
  // this and the undo leave the deferred tools whose announcement they removed to be announced
  // again at the next step.
  void clear_history();
  // Removes the newest user message and everything after it; gives how many messages went.
  std::size_t undo_last_turn();
  void trim_context();
  // Appends messages read back from a records file. They count as written already, and the tool
  // announcements among them are folded into the tool-selection state.
  void restore_history(std::vector<conversation::Message> messages);

  // ---- Members --------------------------------------------------------------------------------

  ConversationContext conversation;
  ToolContext tool_context;
  std::shared_ptr<permissions::PermissionPolicy> permission_policy;
  SharedToolRegistry tool_registry;
  // The one plan-mode flag; the same handle sits in tool_context and in permission_policy.
  std::shared_ptr<std::atomic<bool>> plan_mode;
  std::shared_ptr<ActiveSkillsStore> active_skills;
  ToolEventSink event_sink;
  TurnObservers observers;
  SharedAgentModel subagent_model;
  std::shared_ptr<ImageAnalyzer> image_analyzer;
  std::shared_ptr<WebSearchClient> web_search_client;
  std::shared_ptr<WebReaderClient> web_reader_client;
  std::shared_ptr<const SkillRegistry> skill_registry;
  std::uint32_t max_turns = kDefaultMaxTurns;
  bool hold_for_background = false;
  // Whether a run takes the pending notices of the cron store and the background task manager.
  // An agent that borrows another agent's stores (an inline subagent, a swarm member) clears it,
  // so that it does not swallow notices its owner's model has never seen.
  bool takes_notices = true;
  // Back-off between model retries; tests shorten it.
  retry::RetryPacing pacing{};
  // The clock that times goal charges; null means the real one.
  platform::Clock* clock = nullptr;

 private:
  void fill_service_handles(ToolContext& context) const;
  // What a run takes in before its input, and a held turn when background work ends: the
  // fired cron jobs' notices, then the finished background tasks', when the agent takes notices.
  std::vector<std::string> take_notices();
  void announce_again_what_left_the_history();
};

}  // namespace quorvel::agent_core
