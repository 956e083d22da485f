#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "agent_core/agent_loop/llm_adapter.h"
#include "conversation/message.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/provider.h"
#include "lm_bridge/stream_events.h"

namespace quorvel::agent_core::llm {

// The completion tokens to ask for: the room the input leaves in the window (at least 1), capped
// by the environment's limit, then by the limit in force (which may bring it down to 0).
[[nodiscard]] std::uint32_t completion_token_budget(std::uint64_t context_window,
                                                    std::uint64_t input_estimate,
                                                    std::optional<std::uint64_t> env_limit,
                                                    std::optional<std::uint32_t> limit_in_force);

// The ChatSettings of one request: the adapter's values, else the environment's.
[[nodiscard]] lm_bridge::ChatSettings request_settings(const GenerationSettings& settings,
                                                       std::uint32_t max_completion_tokens);

// Hands text deltas to on_text, reasoning deltas to on_thinking and tool-call deltas to
// on_tool_call; ignores every other event. Empty when no sink is present.
[[nodiscard]] std::function<void(const lm_bridge::StreamEvent&)> stream_event_dispatch(
    const StreamSinks& sinks);

// Folds the events of one reply into a ModelReply.
class ReplyAssembler {
 public:
  // The starting values of the chat result.
  ReplyAssembler(std::optional<lm_bridge::TokenUsage> usage, std::optional<std::string> response_id,
                 std::optional<conversation::FinishReason> finish_reason);

  void add(lm_bridge::StreamEvent event);

  // ApiEmptyResponse when nothing but usage arrived, or no text, reasoning or tool call did.
  [[nodiscard]] tl::expected<ModelReply, lm_bridge::LlmError> finish() &&;

 private:
  // A key for the call at `index`, appended to the index order when new.
  const lm_bridge::StreamIndexKey& note_index(const lm_bridge::StreamIndexKey& key);

  std::optional<lm_bridge::TokenUsage> usage_;
  std::optional<std::string> response_id_;
  std::optional<conversation::FinishReason> finish_reason_;
  bool saw_event_ = false;
  std::optional<std::string> text_;
  std::optional<std::string> reasoning_;
  std::unordered_map<lm_bridge::StreamIndexKey, conversation::ToolCall,
                     lm_bridge::StreamIndexKeyHash>
      calls_;
  std::vector<lm_bridge::StreamIndexKey> order_;
};

// One chat request through the adapter's provider, its reply read to the end. `request_limit`
// replaces the adapter's max_tokens. Setting `cancel` abandons the request, or the reply while it
// streams (Cancelled); a reply whose finish reason or "[DONE]" had already arrived is kept.
[[nodiscard]] tl::expected<ModelReply, lm_bridge::LlmError> generate(
    const LlmAdapter& adapter, std::vector<conversation::Message> messages,
    std::vector<conversation::Tool> tools, std::optional<std::uint32_t> request_limit,
    const CancelHandle& cancel, const StreamSinks& sinks);

}  // namespace quorvel::agent_core::llm
