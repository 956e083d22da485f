#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "agent_core/agent_loop/agent_error.h"
#include "agent_core/tools/tool_handler.h"
#include "conversation/message.h"

namespace quorvel::agent_core {

// Checks a call's arguments against its tool's parameters schema (JSON Schema draft 7).
//   - a schema that cannot be compiled: InvalidSchema with the validator's message;
//   - the first violation: InvalidArguments with the validator's message for it.
// Compiled schemas are cached by their text, so a tool's schema is compiled once however often
// it is called, and a changed schema is compiled afresh; a compiled schema does not keep the
// tree it was compiled from. "pattern" and "patternProperties" are
// matched with RE2 (ECMAScript-only features such as look-around make the schema invalid);
// "format" is treated as an annotation and not checked. Thread-safe.
[[nodiscard]] tl::expected<void, AgentError> validate_arguments(
    const conversation::Tool& definition, const nlohmann::json& arguments);

// The same for a tool object: a schema the tool keeps as text is looked up by that text, and its
// tree made only when it is not compiled yet.
[[nodiscard]] tl::expected<void, AgentError> validate_arguments(const ToolHandler& tool,
                                                                const nlohmann::json& arguments);

// The same against a bare schema, for callers without a tool definition.
[[nodiscard]] tl::expected<void, AgentError> validate_against_schema(
    const nlohmann::json& schema, const nlohmann::json& instance);

// The compiled schemas kept, keyed by their text: at most kMaxCachedSchemas of them, holding at
// most kMaxCachedSchemaBytes of key text together (the whole cache is let go when one more would
// pass either; a text longer than the byte bound is compiled for its call only).
inline constexpr std::size_t kMaxCachedSchemas = 256;
inline constexpr std::size_t kMaxCachedSchemaBytes = std::size_t{64} << 20;

struct SchemaCacheSize {
  std::size_t entries = 0;
  std::size_t key_bytes = 0;
};
[[nodiscard]] SchemaCacheSize schema_cache_size();

}  // namespace quorvel::agent_core
