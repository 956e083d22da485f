/*
 * Small pure transformations used while building model requests and handling streamed tool calls:
 * media parts replaced by text, tool lists filtered, calls drained from a stream accumulator,
 * calls split by repeated id, and catalog entries listed. Each builds and returns a new vector;
 * only stream_tool_calls_collect and tool_calls_partition_by_id change an argument, the
 * accumulation map and the seen set.
 */
#include "agent_core/context/collection_helpers.h"

#include "lm_bridge/tool_call_ids.h"

namespace quorvel::agent_core {

using conversation::ContentPart;
using conversation::Message;
using conversation::Tool;
using conversation::ToolCall;

std::vector<Message> llm_request_collect(std::vector<Message> messages) {
  for (auto& message : messages) {
    for (auto& part : message.content) {
      // The part is replaced in place, so text and other parts keep their position in the message.
      if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
        part = ContentPart::text(fmt::format("[Image: {}]", image->image_url.url));
      } else if (const auto* audio = std::get_if<ContentPart::AudioUrl>(&part.value)) {
        part = ContentPart::text(fmt::format("[Audio: {}]", audio->audio_url.url));
      } else if (const auto* video = std::get_if<ContentPart::VideoUrl>(&part.value)) {
        part = ContentPart::text(fmt::format("[Video: {}]", video->video_url.url));
      }
    }
  }
  return messages;
}

std::vector<Tool> offered_tools_collect(
    const std::vector<std::reference_wrapper<const Tool>>& tools,
    const ToolVisibility& tool_visible) {
  std::vector<Tool> offered;
  offered.reserve(tools.size());
  for (const Tool& tool : tools) {
    // "select_tools" is dropped before visibility is asked, so it is left out even when
    // tool_visible accepts it.
    if (tool.name == "select_tools") continue;
    if (tool_visible && !tool_visible(tool.name)) continue;
    offered.push_back(tool);
  }
  return offered;
}

std::vector<ToolCall> stream_tool_calls_collect(std::vector<lm_bridge::StreamIndexKey> indices,
                                                ToolCallAccumulation& calls) {
  std::vector<ToolCall> out;
  out.reserve(indices.size());
  for (const auto& index : indices) {
    // extract removes the entry, so an index listed twice finds nothing the second time and its
    // call appears only once.
    auto node = calls.extract(index);
    if (node.empty()) continue;
    out.push_back(lm_bridge::normalize_tool_call_arguments(std::move(node.mapped())));
  }
  return out;
}

std::vector<std::string> tool_calls_map(const std::vector<ToolCall>& calls) {
  std::vector<std::string> ids;
  ids.reserve(calls.size());
  for (const auto& call : calls) ids.push_back(call.id);
  return ids;
}

std::pair<std::vector<ToolCall>, std::vector<ToolCall>> tool_calls_partition_by_id(
    std::vector<ToolCall> calls, IdSet& seen) {
  std::pair<std::vector<ToolCall>, std::vector<ToolCall>> parts;
  for (auto& call : calls) {
    // The set may already hold ids from earlier replies. Example: ids a, b, a with seen {b} give
    // first [a] and second [b, a], and seen becomes {a, b}.
    if (seen.insert(call.id).second) {
      parts.first.push_back(std::move(call));
    } else {
      parts.second.push_back(std::move(call));
    }
  }
  return parts;
}

std::vector<std::pair<std::string, std::string>> catalog_entries_collect(
    const std::set<std::string, std::less<>>& names,
    const std::set<std::string, std::less<>>& excluded,
    const std::map<std::string, std::string, std::less<>>& descriptions) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& name : names) {
    // The names set keeps byte order, so entries come out sorted, and a name missing from
    // descriptions still gets an entry.
    if (excluded.contains(name)) continue;
    const auto found = descriptions.find(name);
    entries.emplace_back(name, found == descriptions.end() ? std::string() : found->second);
  }
  return entries;
}

std::vector<std::string> tool_names_without_goal_updates(
    const std::vector<std::reference_wrapper<const Tool>>& tools, bool goal_active) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const Tool& tool : tools) {
    // With an active goal every name is kept, these two included.
    if (!goal_active && (tool.name == "update_goal" || tool.name == "set_goal_budget")) continue;
    names.push_back(tool.name);
  }
  return names;
}

}  // namespace quorvel::agent_core
