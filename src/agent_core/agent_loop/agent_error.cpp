/*
 * Implements AgentError. Each factory pairs a Kind with a payload held in a variant that is empty,
 * a text, or a wrapped model-bridge error. The accessors read that variant back. display() builds
 * the user-facing line from the kind and text, while debug() names the kind with kind_name and
 * shows whichever payload the variant actually holds.
 */
#include "agent_core/agent_loop/agent_error.h"

#include <fmt/format.h>

#include "platform/debug_text.h"

namespace quorvel::agent_core {

namespace {

// The names match the enumerators so that debug output reads like the variant name. The return
// after the switch covers a value outside the enumerators, such as one produced by a cast.
std::string_view kind_name(AgentError::Kind kind) {
  switch (kind) {
    case AgentError::Kind::Llm:
      return "Llm";
    case AgentError::Kind::UnknownTool:
      return "UnknownTool";
    case AgentError::Kind::InvalidArguments:
      return "InvalidArguments";
    case AgentError::Kind::InvalidSchema:
      return "InvalidSchema";
    case AgentError::Kind::PermissionDenied:
      return "PermissionDenied";
    case AgentError::Kind::ToolExecution:
      return "ToolExecution";
    case AgentError::Kind::Interrupted:
      return "Interrupted";
    case AgentError::Kind::MaxTurnsExceeded:
      return "MaxTurnsExceeded";
    case AgentError::Kind::Config:
      return "Config";
  }
  return "Unknown";
}

}  // namespace

AgentError::AgentError(Kind kind,
                       std::variant<std::monostate, std::string, lm_bridge::LlmError> payload)
    : kind_(kind), payload_(std::move(payload)) {}

AgentError::AgentError(lm_bridge::LlmError error) : kind_(Kind::Llm), payload_(std::move(error)) {}

// A record error becomes Config carrying only its text, so display() gives "Configuration error: "
// followed by that text.
AgentError::AgentError(const conversation::RecordError& error)
    : kind_(Kind::Config), payload_(error.text) {}

AgentError AgentError::llm(lm_bridge::LlmError error) {
  return AgentError(std::move(error));
}
AgentError AgentError::unknown_tool(std::string text) {
  return AgentError(Kind::UnknownTool, std::move(text));
}
AgentError AgentError::invalid_arguments(std::string text) {
  return AgentError(Kind::InvalidArguments, std::move(text));
}
AgentError AgentError::invalid_schema(std::string text) {
  return AgentError(Kind::InvalidSchema, std::move(text));
}
AgentError AgentError::permission_denied(std::string text) {
  return AgentError(Kind::PermissionDenied, std::move(text));
}
AgentError AgentError::tool_execution(std::string text) {
  return AgentError(Kind::ToolExecution, std::move(text));
}
AgentError AgentError::interrupted() {
  return AgentError(Kind::Interrupted, std::monostate{});
}
AgentError AgentError::max_turns_exceeded() {
  return AgentError(Kind::MaxTurnsExceeded, std::monostate{});
}
AgentError AgentError::config(std::string text) {
  return AgentError(Kind::Config, std::move(text));
}

const std::string& AgentError::text() const {
  // A function-local static gives a lasting empty string to return by reference when the payload
  // holds no text, so the reference never dangles.
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : empty;
}

const lm_bridge::LlmError* AgentError::llm_error() const {
  return std::get_if<lm_bridge::LlmError>(&payload_);
}

std::string AgentError::display() const {
  switch (kind_) {
    case Kind::Llm:
      // Every shown way of making Kind::Llm stores an LlmError, so llm_error() is not null here.
      return fmt::format("LLM error: {}", llm_error()->display());
    case Kind::UnknownTool:
      return fmt::format("Unknown tool: {}", text());
    case Kind::InvalidArguments:
      return fmt::format("Invalid arguments: {}", text());
    case Kind::InvalidSchema:
      return fmt::format("Invalid tool schema: {}", text());
    case Kind::PermissionDenied:
      return fmt::format("Permission denied for tool: {}", text());
    case Kind::ToolExecution:
      return fmt::format("Tool execution failed: {}", text());
    case Kind::Interrupted:
      return "Agent loop interrupted";
    case Kind::MaxTurnsExceeded:
      return "Max turns exceeded";
    case Kind::Config:
      return fmt::format("Configuration error: {}", text());
  }
  // Reached only for a kind outside the enumerators; it yields an empty line.
  return {};
}

std::string AgentError::debug() const {
  const std::string_view name = kind_name(kind_);
  // Goes by the payload, not the kind. A Config error from a record prints as Config(...) with its
  // text debug-quoted, and Interrupted prints as the bare name.
  if (const auto* error = llm_error()) {
    return fmt::format("{}({})", name, error->debug());
  }
  if (const auto* payload = std::get_if<std::string>(&payload_)) {
    return fmt::format("{}({})", name, platform::debug_quote(*payload));
  }
  return std::string(name);
}

}  // namespace quorvel::agent_core
