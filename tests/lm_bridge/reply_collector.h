#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lm_bridge/chat_stream.h"

namespace quorvel::lm_bridge::testing {

// What a consumer assembles from one reply: the text, the reasoning, each tool call by stream
// index (a delta replaces the call, an arguments fragment extends it), the last usage, the finish
// text and the first error item.
struct CollectedReply {
  std::string text;
  std::string reasoning;
  std::map<std::string, conversation::ToolCall> calls;
  std::optional<TokenUsage> usage;
  std::optional<std::string> finish_reason_text;
  std::optional<LlmError> error;
};

inline CollectedReply collect_reply(ChatStream& stream) {
  CollectedReply reply;
  reply.usage = stream.usage;
  reply.finish_reason_text = stream.finish_reason_text;
  while (auto item = stream.next()) {
    if (!item->has_value()) {
      if (!reply.error) reply.error = item->error();
      continue;
    }
    const StreamEvent& event = **item;
    if (const auto* content = event.get_if<StreamEvent::Content>()) {
      if (const auto* text = content->part.as_text()) reply.text += *text;
      if (const auto* think = content->part.as_think()) reply.reasoning += *think;
    } else if (const auto* delta = event.get_if<StreamEvent::ToolCallDelta>()) {
      const std::string key = delta->call.index ? delta->call.index->dump() : delta->call.id;
      reply.calls[key] = delta->call;
    } else if (const auto* fragment = event.get_if<StreamEvent::ToolCallArguments>()) {
      auto& call = reply.calls[fragment->index.dump()];
      if (fragment->arguments) {
        call.arguments = call.arguments.value_or("") + *fragment->arguments;
      }
    } else if (const auto* usage = event.get_if<StreamEvent::Usage>()) {
      reply.usage = usage->usage;
    } else if (const auto* finish = event.get_if<StreamEvent::Finish>()) {
      reply.finish_reason_text = finish->finish_reason_text;
    }
  }
  return reply;
}

}  // namespace quorvel::lm_bridge::testing
