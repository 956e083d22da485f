/*
 * Fills a tool registry with the built-in tools in a fixed order, one new shared instance per
 * tool. Only the subagent and swarm tools take an argument, and both are given the caller's
 * profile registry pointer. Nothing is registered conditionally, so every registry filled here
 * starts with the same list. Registering the same tool twice depends on how ToolRegistry handles
 * it, so this should run once per registry.
 */
#include "agent_core/agent/builtin_tools.h"

#include <memory>

#include "agent_core/planning/ask_user_question_tool.h"
#include "agent_core/planning/ask_user_tool.h"
#include "agent_core/planning/cron_tools.h"
#include "agent_core/planning/goal_tools.h"
#include "agent_core/planning/plan_mode_tools.h"
#include "agent_core/planning/todo_list_tool.h"
#include "agent_core/subagents/agent_swarm_tool.h"
#include "agent_core/subagents/agent_tool.h"
#include "agent_core/tools/builtin/bash_tool.h"
#include "agent_core/tools/builtin/edit_file_tool.h"
#include "agent_core/tools/builtin/fetch_tool.h"
#include "agent_core/tools/builtin/glob_tool.h"
#include "agent_core/tools/builtin/grep_tool.h"
#include "agent_core/tools/builtin/list_dir_tool.h"
#include "agent_core/tools/builtin/read_file_tool.h"
#include "agent_core/tools/builtin/read_media_tool.h"
#include "agent_core/tools/builtin/task_list_tool.h"
#include "agent_core/tools/builtin/task_output_tool.h"
#include "agent_core/tools/builtin/task_stop_tool.h"
#include "agent_core/tools/builtin/web_search_tool.h"
#include "agent_core/tools/builtin/write_file_tool.h"

namespace quorvel::agent_core {

// The order is what the model sees and what the front end lists.
void register_builtin_tools(ToolRegistry& registry,
                            const std::shared_ptr<const ProfileRegistry>& profiles) {
  registry.register_tool(std::make_shared<ReadFileTool>());
  registry.register_tool(std::make_shared<WriteFileTool>());
  registry.register_tool(std::make_shared<EditFileTool>());
  registry.register_tool(std::make_shared<GrepTool>());
  registry.register_tool(std::make_shared<GlobTool>());
  registry.register_tool(std::make_shared<ListDirTool>());
  registry.register_tool(std::make_shared<FetchTool>());
  registry.register_tool(std::make_shared<WebSearchTool>());
  registry.register_tool(std::make_shared<BashTool>());
  registry.register_tool(std::make_shared<AskUserTool>());
  registry.register_tool(std::make_shared<AskUserQuestionTool>());
  registry.register_tool(std::make_shared<TodoListTool>());
  registry.register_tool(std::make_shared<EnterPlanModeTool>());
  registry.register_tool(std::make_shared<ExitPlanModeTool>());
  // Both subagent tools receive the same profiles pointer, so they work from one profile registry.
  registry.register_tool(std::make_shared<SubagentTool>(profiles));
  registry.register_tool(std::make_shared<AgentSwarmTool>(profiles));
  registry.register_tool(std::make_shared<ReadMediaTool>());
  registry.register_tool(std::make_shared<TaskListTool>());
  registry.register_tool(std::make_shared<TaskOutputTool>());
  registry.register_tool(std::make_shared<TaskStopTool>());
  registry.register_tool(std::make_shared<CronCreateTool>());
  registry.register_tool(std::make_shared<CronListTool>());
  registry.register_tool(std::make_shared<CronDeleteTool>());
  registry.register_tool(std::make_shared<CreateGoalTool>());
  registry.register_tool(std::make_shared<UpdateGoalTool>());
  registry.register_tool(std::make_shared<GetGoalTool>());
  // The list ends here; any tool that must follow the built-ins has to be registered after this
  // call returns.
  registry.register_tool(std::make_shared<SetGoalBudgetTool>());
  // select_tools comes last, registered by the agent with the selection state (see Agent)
}

}  // namespace quorvel::agent_core
