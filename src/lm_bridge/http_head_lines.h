#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lm_bridge/llm_error.h"

namespace quorvel::lm_bridge {

[[nodiscard]] std::string lower_ascii(std::string_view text);

// Without the spaces and tabs around it, and the line end after it.
[[nodiscard]] std::string_view trim_http_space(std::string_view text);

// CR, LF or NUL: a byte that would end or cut a header line.
[[nodiscard]] bool breaks_header_line(std::string_view text);

// A request header that can be sent as given: a name with no colon, and neither part breaking
// the line.
[[nodiscard]] bool is_sendable_header(std::string_view name, std::string_view value);

// The code of a status line ("HTTP/1.1 200 OK"): its first three characters after the first
// space, 0 when they are not all digits or there is no space.
[[nodiscard]] std::uint16_t status_line_code(std::string_view line);

// Adds a "Name: value" head line under its lower-cased name, both trimmed; a line with no colon
// adds nothing.
void add_header_line(HeaderMap& headers, std::string_view line);

}  // namespace quorvel::lm_bridge
