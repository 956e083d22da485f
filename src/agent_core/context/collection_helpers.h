#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "conversation/message.h"
#include "lm_bridge/stream_events.h"

namespace quorvel::agent_core {

// The request for a model without vision: each image, audio and video part becomes the text
// "[Image: {}]", "[Audio: {}]" or "[Video: {}]" with its URL. Everything else stays.
[[nodiscard]] std::vector<conversation::Message> llm_request_collect(
    std::vector<conversation::Message> messages);

// Whether a tool may be offered now (the goal store's answer).
using ToolVisibility = std::function<bool(std::string_view tool_name)>;

// Copies of the visible definitions in order, without "select_tools" and without those that
// `tool_visible` rejects (an empty function rejects none).
[[nodiscard]] std::vector<conversation::Tool> offered_tools_collect(
    const std::vector<std::reference_wrapper<const conversation::Tool>>& tools,
    const ToolVisibility& tool_visible);

// The calls being assembled from a streamed reply's deltas, by stream index.
using ToolCallAccumulation = std::unordered_map<lm_bridge::StreamIndexKey, conversation::ToolCall,
                                                lm_bridge::StreamIndexKeyHash>;

// The calls of a reply in index-list order, each taken out of the map once, blank arguments
// made "{}". Entries whose index is not listed stay in the map.
[[nodiscard]] std::vector<conversation::ToolCall> stream_tool_calls_collect(
    std::vector<lm_bridge::StreamIndexKey> indices, ToolCallAccumulation& calls);

// The ids of the calls, in order.
[[nodiscard]] std::vector<std::string> tool_calls_map(
    const std::vector<conversation::ToolCall>& calls);

using IdSet = std::unordered_set<std::string>;

// First occurrences of an id (updating `seen`) and repeats, each in input order.
[[nodiscard]] std::pair<std::vector<conversation::ToolCall>, std::vector<conversation::ToolCall>>
tool_calls_partition_by_id(std::vector<conversation::ToolCall> calls, IdSet& seen);

// (name, description) for each name of `names` not in `excluded`, in byte order; the
// description is empty when `descriptions` has none.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> catalog_entries_collect(
    const std::set<std::string, std::less<>>& names,
    const std::set<std::string, std::less<>>& excluded,
    const std::map<std::string, std::string, std::less<>>& descriptions);

// The tool names in order; without an active goal "update_goal" and "set_goal_budget" are left
// out.
[[nodiscard]] std::vector<std::string> tool_names_without_goal_updates(
    const std::vector<std::reference_wrapper<const conversation::Tool>>& tools, bool goal_active);

}  // namespace quorvel::agent_core
