#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/permissions/approval.h"
#include "agent_core/permissions/permission_mode.h"
#include "agent_core/permissions/policy_rule.h"
#include "conversation/message.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::conversation {
class UserInteraction;
}

namespace quorvel::agent_core {

// Services that a call may reach through its context. They are defined by the subsystems that own
// them; tool execution only carries the handles.
class TodoStore;
class GoalStore;
class CronStore;
class BackgroundTaskManager;
class AgentModel;
class ImageAnalyzer;
class WebSearchClient;
class WebReaderClient;
class ToolSelectionState;

enum class PathAccessKind : std::uint8_t { Read = 0, Write = 1, Execute = 2 };

// One path that a call touches, exactly as the tool took it from the arguments (not resolved).
struct PathAccess {
  PathAccessKind kind = PathAccessKind::Read;
  std::string path;

  friend bool operator==(const PathAccess&, const PathAccess&) = default;
};

// The result of one call. `stop_turn` makes the turn end once the batch is done.
struct ToolOutput {
  std::vector<conversation::ContentPart> content;
  bool is_error = false;
  bool stop_turn = false;

  // One text part, both flags clear.
  [[nodiscard]] static ToolOutput success(std::string text);
  // One text part with `is_error` set.
  [[nodiscard]] static ToolOutput error(std::string text);

  // The texts of the text parts joined with nothing between them; other parts are skipped.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// Value order matters: Completed and Failed are 2 plus a result's error flag.
enum class ToolStatus : std::uint8_t {
  Pending = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Cancelled = 4
};

// The name shown to the user ("Pending", "Running", ...).
[[nodiscard]] std::string_view tool_status_name(ToolStatus status);
[[nodiscard]] ToolStatus status_of(const ToolOutput& output);

// A call of the batch is known; `arguments` is compact JSON text.
struct ToolAnnounced {
  ToolStatus status = ToolStatus::Pending;
  std::string call_id;
  std::string tool_name;
  std::string arguments;

  friend bool operator==(const ToolAnnounced&, const ToolAnnounced&) = default;
};

// A call began to run (both texts absent), or a chunk of its output.
struct ToolProgress {
  ToolStatus status = ToolStatus::Running;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::string call_id;

  friend bool operator==(const ToolProgress&, const ToolProgress&) = default;
};

// A call has its final result.
struct ToolFinished {
  ToolStatus status = ToolStatus::Completed;
  std::string call_id;
  ToolOutput output;

  friend bool operator==(const ToolFinished&, const ToolFinished&) = default;
};

using ToolEvent = std::variant<ToolAnnounced, ToolProgress, ToolFinished>;

[[nodiscard]] ToolStatus event_status(const ToolEvent& event);
[[nodiscard]] const std::string& event_call_id(const ToolEvent& event);

// Receives the events of calls. Called from the threads of running calls, several at once, so
// it must be thread-safe. An empty function means "no sink".
using ToolEventSink = std::function<void(ToolEvent)>;

struct ToolContext;

// Optional call hooks; both callbacks may run on several threads at once.
struct ToolHooks {
  std::function<void(const std::string& tool_name, const nlohmann::json& arguments)> before_call;
  std::function<ToolOutput(const std::string& tool_name, const nlohmann::json& arguments,
                           ToolOutput output)>
      after_call;

  static void notify_before_call(const ToolContext& context, const std::string& tool_name,
                                 const nlohmann::json& arguments);
  // `after_call`'s answer when the context has hooks with one, else the output unchanged.
  [[nodiscard]] static ToolOutput apply_result_hook(const ToolContext& context,
                                                    const std::string& tool_name,
                                                    const nlohmann::json& arguments,
                                                    ToolOutput output);
};

// What one call sees. The batch gives every call its own copy; the copy shares every store and
// handle with the agent's context.
struct ToolContext {
  std::filesystem::path working_dir;
  std::optional<std::string> search_url;
  std::vector<std::filesystem::path> allowed_dirs;
  std::shared_ptr<TodoStore> todos;
  std::shared_ptr<std::atomic<bool>> plan_mode = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BackgroundTaskManager> background;
  std::shared_ptr<CronStore> cron;
  std::shared_ptr<GoalStore> goals;
  ToolEventSink event_sink;
  std::shared_ptr<conversation::UserInteraction> user_interaction;
  std::shared_ptr<AgentModel> subagent_model;
  std::shared_ptr<ImageAnalyzer> image_analyzer;
  std::shared_ptr<WebSearchClient> web_search;
  std::shared_ptr<WebReaderClient> web_reader;
  std::shared_ptr<const ToolHooks> hooks;
  std::shared_ptr<ToolSelectionState> tool_selection;
  PermissionMode permission_mode = PermissionMode::Default;
  // The user's own configured rules of the calling agent, so that the subagents it starts keep
  // its deny and prompt rules.
  std::shared_ptr<const std::vector<permissions::PolicyRule>> user_rules;
  // How far below the main agent (0) the calling agent runs; subagents start one deeper.
  std::uint32_t subagent_depth = 0;

  // Hands the event to the sink, or drops it when there is none.
  void emit(ToolEvent event) const;
};

// The approval classes that tools name.
inline constexpr std::string_view kApprovalSilent = "silent";
inline constexpr std::string_view kApprovalReadFile = "read_file";
inline constexpr std::string_view kApprovalWriteFile = "write_file";
inline constexpr std::string_view kApprovalRunCommand = "run_command";
inline constexpr std::string_view kApprovalAskUser = "ask_user";
inline constexpr std::string_view kApprovalExitPlanMode = "exit_plan_mode";

// The interface of every tool object. Tool objects are shared read-only between the registry and
// running calls, so every operation must be safe to use from several threads at once.
class ToolHandler {
 public:
  explicit ToolHandler(conversation::Tool definition) : definition_(std::move(definition)) {}
  virtual ~ToolHandler() = default;
  ToolHandler(const ToolHandler&) = delete;
  ToolHandler& operator=(const ToolHandler&) = delete;

  // The definition built when the object was made; its name is the tool's name everywhere. A tool
  // that keeps its schema as text (parameters_text) has null parameters here.
  [[nodiscard]] const conversation::Tool& definition() const { return definition_; }
  [[nodiscard]] const std::string& name() const;

  // The compact JSON text of the arguments' schema, for a tool that keeps its schema so rather
  // than as a tree (one from outside, which may be large: its tree would cost many times its
  // text for as long as the tool lives). Empty for a tool whose definition holds the tree.
  [[nodiscard]] virtual std::string_view parameters_text() const { return {}; }

  // The definition as a request offers it to the model: the stored one, or with the parameters'
  // tree made from their text, for this request only.
  [[nodiscard]] conversation::Tool offered_definition() const;

  // The paths a call touches. Asked before the arguments are validated, so it must accept any
  // JSON value and give the same answer for the same arguments. Default: none.
  [[nodiscard]] virtual std::vector<PathAccess> affected_paths(
      const nlohmann::json& arguments) const;

  // A fixed text naming the approval class. Default: "silent".
  [[nodiscard]] virtual std::string approval_kind(const nlohmann::json& arguments) const;

  // What the user is shown of a call that is put to them for approval, for a tool whose
  // arguments alone do not say what the call will do. Default: the arguments.
  [[nodiscard]] virtual nlohmann::json approval_arguments(const nlohmann::json& arguments,
                                                          const ToolContext& context) const;

  // What the user's "approve all" and "deny all" answers are remembered under, and the key the
  // approval request names. Default: the approval kind, so one answer covers every tool of that
  // kind; a tool whose kind says little about what it does keys its approvals to itself.
  [[nodiscard]] virtual permissions::ApprovalKey approval_key(
      const nlohmann::json& arguments) const;

  // Runs one call to its end on the calling thread and reports every failure of the tool's own as
  // an output with `is_error` set. Long waits must watch `cancel`: once it is set the executor
  // stops waiting for the call and answers for it, while the call keeps its tool object, context
  // and arguments alive until it returns.
  [[nodiscard]] virtual ToolOutput call(nlohmann::json arguments, const ToolContext& context,
                                        const std::string& call_id,
                                        const platform::CancelFlag& cancel) const = 0;

 private:
  conversation::Tool definition_;
};

using ToolHandle = std::shared_ptr<const ToolHandler>;

}  // namespace quorvel::agent_core
