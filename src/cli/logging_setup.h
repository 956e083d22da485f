#pragma once

#include <ostream>
#include <string_view>

#include "cli/base/environment.h"

namespace quorvel::cli {

// The variable whose directives filter the diagnostic log, for example
// "warn,agent_core::permissions=debug".
inline constexpr std::string_view kLogFilterVariable = "QUORVEL_LOG";

// Without a filter only errors are logged, and the MCP streamable-HTTP transport not at all; the
// warning that a failed model request will be tried again is shown too, as the user would
// otherwise wait minutes for an answer in silence.
inline constexpr std::string_view kDefaultLogFilter =
    "error,mcp_client::streamable_http=off,agent_core::agent_loop::retry=warn";

// Installs the log filter from kLogFilterVariable, or the default one when the variable is
// unset or blank. Directives that do not parse are dropped with a warning on `warnings` and
// the rest still apply. The log itself writes to standard error only.
void init_logging(const Environment& env = process_environment());
void init_logging(const Environment& env, std::ostream& warnings);

}  // namespace quorvel::cli
