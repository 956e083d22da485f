/*
 * Implements the agent_swarm tool. One call builds count fresh subagents from a single profile,
 * runs them all on the same prompt at once, and merges their final texts into one answer in member
 * order. Nesting depth, prompt, model and profile are all checked before any member is built.
 * Member 0 runs on the calling thread and the others on their own threads, all watching one shared
 * cancel flag that a relay sets from the parent's flag. Every thread is joined before the results
 * are read.
 */
#include "agent_core/subagents/agent_swarm_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent_core/profiles/profile_registry.h"
#include "agent_core/subagents/subagent_factory.h"
#include "agent_core/subagents/subagent_run.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {

namespace {

constexpr std::string_view kMemberNoText = "(no text)";

nlohmann::json swarm_parameters(const ProfileRegistry& profiles) {
  return {
      {"properties",
       {{"count",
         {{"description", fmt::format("Number of subagents to spawn (max {}). Defaults to {}.",
                                      AgentSwarmTool::kMaxCount, AgentSwarmTool::kDefaultCount)},
          {"maximum", AgentSwarmTool::kMaxCount},
          {"minimum", 1},
          {"type", "integer"}}},
        {"profile", {{"description", profile_parameter_description(profiles)}, {"type", "string"}}},
        {"prompt",
         {{"description", "The task or question to give each subagent"}, {"type", "string"}}}}},
      {"required", {"prompt"}},
      {"type", "object"}};
}

// Absent or unreadable: the default; otherwise within 1 to the maximum.
std::size_t member_count(const nlohmann::json& arguments) {
  // Example: a count of 0 gives 1, 20 gives 8 and 5 stays 5; a missing or unreadable count gives
  // 3.
  const std::optional<std::uint64_t> n = count_argument(arguments, "count");
  if (!n) return AgentSwarmTool::kDefaultCount;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(*n, 1, static_cast<std::uint64_t>(AgentSwarmTool::kMaxCount)));
}

// Nothing escapes a member's thread: an exception is that member's failure.
std::string member_result(Agent& member, std::size_t index, const std::string& prompt,
                          const CancelHandle& cancel, const SharedAgentModel& model) {
  try {
    auto outcome = member.run(prompt, cancel, model);
    // A failed run becomes an inline text marker rather than a tool error, so one failing member
    // does not hide the others' answers. The index in the marker is zero-based, while the merged
    // headings count from one.
    if (!outcome) return fmt::format("[subagent {} failed: {}]", index, outcome.error().display());
    return subagent_answer(member, kMemberNoText);
  } catch (const std::exception& error) {
    return fmt::format("[subagent {} failed: {}]", index, error.what());
  }
}

}  // namespace

AgentSwarmTool::AgentSwarmTool(std::shared_ptr<const ProfileRegistry> profiles)
    : ToolHandler(conversation::Tool::make("agent_swarm",
                                           "Spawn multiple subagents with the same profile and "
                                           "prompt, then return a merged summary of their "
                                           "findings.",
                                           swarm_parameters(*profiles))),
      profiles_(std::move(profiles)) {}

ToolOutput AgentSwarmTool::call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& /*call_id*/,
                                const platform::CancelFlag& cancel) const {
  if (auto refusal = subagent_nesting_refusal(context)) return std::move(*refusal);
  auto prompt = prompt_argument(arguments);
  if (!prompt) return ToolOutput::error("prompt is required");
  const std::string profile_name = profile_argument(arguments);
  const std::size_t count = member_count(arguments);
  // The model is checked before the profile lookup, so a missing model is reported even when the
  // profile is unknown.
  if (!context.subagent_model) {
    return ToolOutput::error("No LLM is available to run the subagent swarm");
  }
  const SharedAgentModel model = context.subagent_model;
  auto profile = profiles_->get(profile_name);
  if (!profile) return ToolOutput::error(fmt::format("unknown profile: {}", profile_name));
  const std::string system_prompt =
      profile->system_prompt.value_or(std::string(kSubagentFallbackPrompt));

  std::vector<Agent> members;
  // All members are built before any thread starts, and the vector is not resized afterwards, so
  // the references the threads take into it stay valid.
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) members.push_back(make_subagent(context, system_prompt));

  // Set when the parent's run is cancelled, so that every member stops instead of working on
  // after the call was answered. The const flag is a live shared object; see the agent tool.
  auto members_cancel = std::make_shared<platform::CancelFlag>();
  CancelRelay relay({const_cast<platform::CancelFlag*>(&cancel)}, members_cancel);

  // Each member but the first gets a thread; nested swarms multiply threads, so a member whose
  // thread cannot be started runs on this thread after the first instead of failing the swarm.
  std::vector<std::string> results(count);
  std::vector<std::thread> threads;
  // These are the indices that run on the calling thread: member 0, plus any member whose thread
  // could not be started.
  std::vector<std::size_t> here{0};
  for (std::size_t i = 1; i < count; ++i) {
    try {
      // The lambda captures results, members, prompt and the cancel handle by reference. Each
      // thread writes only its own results slot, so no lock is needed; all threads are joined
      // below, before these locals go out of scope.
      threads.emplace_back(
          [&, i] { results[i] = member_result(members[i], i, *prompt, members_cancel, model); });
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  // These members run one after another on this thread while the started threads work in parallel.
  for (std::size_t i : here) {
    results[i] = member_result(members[i], i, *prompt, members_cancel, model);
  }
  // Joining before the merge is what makes every results slot safe to read. A std::thread still
  // joinable when it is destroyed would terminate the process.
  for (auto& thread : threads) thread.join();

  // Example with count 2: "Swarm results from 2 subagents:", then "--- Subagent 1 ---" with member
  // 0's text, then "--- Subagent 2 ---" with member 1's text.
  std::string merged = fmt::format("Swarm results from {} subagents:", count);
  for (std::size_t i = 0; i < count; ++i) {
    merged += fmt::format("\n--- Subagent {} ---\n{}", i + 1, results[i]);
  }
  return ToolOutput::success(std::move(merged));
}

}  // namespace quorvel::agent_core
