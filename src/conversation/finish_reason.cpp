/*
 * Names each FinishReason after its enumerator for diagnostics; a value outside the six
 * enumerators falls back to "Stop".
 */
#include "conversation/finish_reason.h"

namespace quorvel::conversation {

std::string_view debug_name(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop:
      return "Stop";
    case FinishReason::Length:
      return "Length";
    case FinishReason::ContentFilter:
      return "ContentFilter";
    case FinishReason::ToolCalls:
      return "ToolCalls";
    case FinishReason::ContextWindowExceeded:
      return "ContextWindowExceeded";
    case FinishReason::NetworkError:
      return "NetworkError";
  }
  return "Stop";
}

}  // namespace quorvel::conversation
