#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "agent_core/agent_loop/agent_error.h"
#include "conversation/message.h"

namespace quorvel::agent_core {

// Checks a call's arguments against its tool's parameters schema (JSON Schema draft 7).
//   - a schema that cannot be compiled: InvalidSchema with the validator's message;
//   - the first violation: InvalidArguments with the validator's message for it.
// Compiled schemas are cached by their text, so a tool's schema is compiled once however often
// it is called, and a changed schema is compiled afresh. "pattern" and "patternProperties" are
// matched with RE2 (ECMAScript-only features such as look-around make the schema invalid);
// "format" is treated as an annotation and not checked. Thread-safe.
[[nodiscard]] tl::expected<void, AgentError> validate_arguments(
    const conversation::Tool& definition, const nlohmann::json& arguments);

// The same against a bare schema, for callers without a tool definition.
[[nodiscard]] tl::expected<void, AgentError> validate_against_schema(
    const nlohmann::json& schema, const nlohmann::json& instance);

}  // namespace quorvel::agent_core
