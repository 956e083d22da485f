/*
 * Tests the three views of AgentError: its kind, its user-facing `display()` text, and a `debug()`
 * form. The debug form names the variant and quotes any payload with its quotes and newlines
 * escaped. The tests also check that AgentError can be built from an LlmError or a RecordError.
 */
#include "agent_core/agent_loop/agent_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent_core {
namespace {

using lm_bridge::LlmError;

// One table row: an error, the kind it must report, and its two expected strings.
struct Case {
  AgentError error;
  AgentError::Kind kind;
  std::string display;
  std::string debug;
};

// Payloads are not trimmed: leading and trailing spaces and the newline of the ToolExecution case
// appear as given in `display()`. In `debug()`, quotes become `\"` and newlines `\n`. An empty
// Config payload still prints its prefix and `""`.
TEST(AgentErrorTest, EveryVariantShowsItsTextAndDebugForm) {
  const std::vector<Case> cases = {
      {AgentError(LlmError(LlmError::Cancelled{})), AgentError::Kind::Llm,
       "LLM error: Streaming was cancelled", "Llm(Cancelled)"},
      {AgentError::llm(LlmError::ApiConnection{"provider reported finish_reason=network_error"}),
       AgentError::Kind::Llm,
       "LLM error: API connection error: provider reported finish_reason=network_error",
       "Llm(ApiConnection(\"provider reported finish_reason=network_error\"))"},
      {AgentError::llm(LlmError::ApiContextOverflow{}), AgentError::Kind::Llm,
       "LLM error: Context overflow", "Llm(ApiContextOverflow)"},
      {AgentError::unknown_tool("frob"), AgentError::Kind::UnknownTool, "Unknown tool: frob",
       "UnknownTool(\"frob\")"},
      {AgentError::invalid_arguments("expected value at line 1 column 2"),
       AgentError::Kind::InvalidArguments, "Invalid arguments: expected value at line 1 column 2",
       "InvalidArguments(\"expected value at line 1 column 2\")"},
      {AgentError::invalid_schema("bad \"type\""), AgentError::Kind::InvalidSchema,
       "Invalid tool schema: bad \"type\"", "InvalidSchema(\"bad \\\"type\\\"\")"},
      {AgentError::permission_denied("bash"), AgentError::Kind::PermissionDenied,
       "Permission denied for tool: bash", "PermissionDenied(\"bash\")"},
      {AgentError::tool_execution(" two\nlines "), AgentError::Kind::ToolExecution,
       "Tool execution failed:  two\nlines ", "ToolExecution(\" two\\nlines \")"},
      {AgentError::interrupted(), AgentError::Kind::Interrupted, "Agent loop interrupted",
       "Interrupted"},
      {AgentError::max_turns_exceeded(), AgentError::Kind::MaxTurnsExceeded, "Max turns exceeded",
       "MaxTurnsExceeded"},
      {AgentError::config("failed to write blob 01J: No space left on device"),
       AgentError::Kind::Config,
       "Configuration error: failed to write blob 01J: No space left on device",
       "Config(\"failed to write blob 01J: No space left on device\")"},
      {AgentError::config(""), AgentError::Kind::Config, "Configuration error: ", "Config(\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Assigning an LlmError gives an error whose `llm_error()` matches the original in both text
// forms, and whose `text()` is empty. Kinds that do not wrap an LlmError return a null
// `llm_error()`.
TEST(AgentErrorTest, WrapsTheModelErrorUnchanged) {
  const LlmError original = LlmError::ApiStatus{429, "slow down", true, std::chrono::seconds(3)};
  const AgentError wrapped = original;
  ASSERT_NE(wrapped.llm_error(), nullptr);
  EXPECT_EQ(wrapped.llm_error()->display(), original.display());
  EXPECT_EQ(wrapped.llm_error()->debug(), original.debug());
  EXPECT_TRUE(wrapped.text().empty());
  EXPECT_EQ(AgentError::unknown_tool("x").llm_error(), nullptr);
}

// A RecordError converts to the Config kind and keeps the record error's display text.
TEST(AgentErrorTest, ARecordErrorBecomesAConfigurationErrorWithTheSameText) {
  const conversation::RecordError record{"missing field `role` at line 1 column 12"};
  const AgentError error = record;
  EXPECT_EQ(error.kind(), AgentError::Kind::Config);
  EXPECT_EQ(error.display(), record.display());
}

}  // namespace
}  // namespace quorvel::agent_core
