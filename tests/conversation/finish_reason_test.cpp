/*
 * Checks that debug_name returns, for each of the six FinishReason values listed, exactly the
 * spelling of its enumerator, for use in diagnostics.
 */
#include "conversation/finish_reason.h"

#include <gtest/gtest.h>

namespace quorvel::conversation {
namespace {

TEST(FinishReason, DiagnosticNamesAreTheVariantNames) {
  const std::pair<FinishReason, const char*> cases[] = {
      {FinishReason::Stop, "Stop"},
      {FinishReason::Length, "Length"},
      {FinishReason::ContentFilter, "ContentFilter"},
      {FinishReason::ToolCalls, "ToolCalls"},
      {FinishReason::ContextWindowExceeded, "ContextWindowExceeded"},
      {FinishReason::NetworkError, "NetworkError"},
  };
  for (const auto& [reason, name] : cases) EXPECT_EQ(debug_name(reason), name);
}

}  // namespace
}  // namespace quorvel::conversation
