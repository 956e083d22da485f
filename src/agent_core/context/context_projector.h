#pragma once

#include <span>
#include <vector>

#include "conversation/message.h"

namespace quorvel::agent_core {

// The switches of the projection of a history into a request's message list.
struct ProjectionOptions {
  // Also answer the calls of an assistant message that only tool messages follow.
  bool synthesize_missing_results = false;
  // Leave out tool messages whose call id no assistant message of the list calls.
  bool drop_orphan_results = false;
  // Leave out everything before the first user message (all of it when there is none).
  bool drop_leading_non_user = false;
  // Merge an assistant message into the assistant message right before it.
  bool merge_consecutive_assistant = false;
  // Keep only the first call of an id and the first result of an id.
  bool strict_dedup = false;

  // The set used for every request: the first two switches.
  [[nodiscard]] static ProjectionOptions default_set() { return {true, true, false, false, false}; }
  // The set for the one resend after a provider rejected the tool exchange: all five.
  [[nodiscard]] static ProjectionOptions strict_set() { return {true, true, true, true, true}; }

  friend bool operator==(const ProjectionOptions&, const ProjectionOptions&) = default;
};

// The placeholder text of a call whose result is not in the list (99 bytes).
inline constexpr std::string_view kMissingToolResultText =
    "Tool result is not available in the current context. Do not assume the tool completed "
    "successfully.";

// What the model is sent for a tool result whose text is blank.
inline constexpr std::string_view kEmptyToolResultText = "(no output)";

// A well-formed message list from a history: blank parts and empty or hidden messages dropped,
// consecutive user messages merged, results regrouped behind their calls and missing ones
// supplied, then the optional repairs. Works on copies; never fails.
[[nodiscard]] std::vector<conversation::Message> project_history(
    std::span<const conversation::Message> messages, ProjectionOptions options);

// The same, taking the list over (the copy that the context makes anyway).
[[nodiscard]] std::vector<conversation::Message> project_history(
    std::vector<conversation::Message>&& messages, ProjectionOptions options);

// Leaves out tool messages whose call id no assistant message of the list calls; tool messages
// without a call id stay.
[[nodiscard]] std::vector<conversation::Message> drop_orphan_tool_results(
    std::vector<conversation::Message> messages);

}  // namespace quorvel::agent_core
