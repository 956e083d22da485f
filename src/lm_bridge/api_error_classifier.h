#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lm_bridge/llm_error.h"

namespace quorvel::lm_bridge {

// Sorts a non-success reply into ApiContextOverflow, ApiBusinessError or ApiStatus. The
// ApiStatus result carries no retry_after; the send routine fills it from the headers.
LlmError classify_api_error(std::uint16_t status, std::string_view body, bool retry_hint);

// Probes of an error body; a body that is not JSON answers none or false.
std::optional<std::string> api_error_message(std::string_view body);
bool api_error_field_is(std::string_view body, std::string_view key, std::string_view expected);
std::optional<std::string> business_error_code(std::string_view body);
bool is_context_overflow_code(std::string_view body);

// Whether `text` holds the number 1261 on its own, not as part of a longer run of digits (so a
// request id that happens to contain those digits is no overflow code).
bool contains_overflow_number(std::string_view text);

}  // namespace quorvel::lm_bridge
