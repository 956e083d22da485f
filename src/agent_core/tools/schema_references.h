#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quorvel::agent_core {

// The schema validator follows each "$ref" by calling itself, with no check for a loop or for the
// length of a chain: a schema whose references come back to the same value, or lead through
// thousands of definitions, runs it off the stack when it compiles the schema or checks a call.
// Gives why such a schema is refused, or none when its references are safe to follow. Only
// references inside the document ("#" and a JSON pointer) are followed; the validator refuses
// the others.
[[nodiscard]] std::optional<std::string> schema_reference_fault(const nlohmann::json& document);

}  // namespace quorvel::agent_core
