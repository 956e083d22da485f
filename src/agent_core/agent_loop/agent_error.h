#pragma once

#include <string>
#include <variant>

#include "conversation/record_error.h"
#include "lm_bridge/llm_error.h"

namespace quorvel::agent_core {

// The error with which a turn ends, and with which tool execution reports a call whose arguments
// or schema are unusable. A plain value: it holds no handles and may cross threads.
class AgentError {
 public:
  // Declaration order is part of the type: kind() follows it.
  enum class Kind {
    Llm,
    UnknownTool,
    InvalidArguments,
    InvalidSchema,
    PermissionDenied,
    ToolExecution,
    Interrupted,
    MaxTurnsExceeded,
    Config,
  };

  // Wraps a model-bridge error unchanged.
  AgentError(lm_bridge::LlmError error);  // NOLINT: implicit, as the conversion is lossless
  // A record that could not be read or written: Config with the same text.
  AgentError(const conversation::RecordError& error);  // NOLINT: implicit, as above

  [[nodiscard]] static AgentError llm(lm_bridge::LlmError error);
  [[nodiscard]] static AgentError unknown_tool(std::string text);
  [[nodiscard]] static AgentError invalid_arguments(std::string text);
  [[nodiscard]] static AgentError invalid_schema(std::string text);
  [[nodiscard]] static AgentError permission_denied(std::string text);
  [[nodiscard]] static AgentError tool_execution(std::string text);
  [[nodiscard]] static AgentError interrupted();
  [[nodiscard]] static AgentError max_turns_exceeded();
  [[nodiscard]] static AgentError config(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text payload; empty for Llm, Interrupted and MaxTurnsExceeded.
  [[nodiscard]] const std::string& text() const;
  // The wrapped model-bridge error of Llm, else null.
  [[nodiscard]] const lm_bridge::LlmError* llm_error() const;

  // "LLM error: {}", "Unknown tool: {}", ..., "Agent loop interrupted", "Max turns exceeded".
  [[nodiscard]] std::string display() const;
  // The variant name, with the payload's debug form in parentheses where there is one.
  [[nodiscard]] std::string debug() const;

 private:
  AgentError(Kind kind, std::variant<std::monostate, std::string, lm_bridge::LlmError> payload);

  Kind kind_;
  std::variant<std::monostate, std::string, lm_bridge::LlmError> payload_;
};

}  // namespace quorvel::agent_core
