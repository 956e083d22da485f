#pragma once

#include <string_view>

namespace quorvel::conversation {

// Why a model reply ended.
enum class FinishReason {
  Stop,
  Length,
  ContentFilter,
  ToolCalls,
  ContextWindowExceeded,
  NetworkError
};

// The diagnostic name: the variant's own name ("Stop", "ToolCalls", ...). The turn loop's
// continuation note names a reply's reason this way.
std::string_view debug_name(FinishReason reason);

}  // namespace quorvel::conversation
