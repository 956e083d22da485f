#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/message.h"

namespace quorvel::lm_bridge {

// The longest tool-call id taken from a reply, before any de-duplication suffix.
inline constexpr std::size_t kMaxToolCallIdChars = 64;

// Keeps ASCII letters, ASCII digits, "_" and "-"; drops everything else.
std::string filter_id_chars(std::string_view text);

// The first `n` characters of `text` (code points; ill-formed bytes count one each).
std::string truncate_chars(std::string_view text, std::size_t n);

// filter_id_chars, then truncate_chars to 64: the form of every id taken from a reply.
std::string clean_tool_call_id(std::string_view id);

// Cleans every id and makes them unique within the list: a repeat gets "_1", "_2", ... appended
// to its cleaned base (so it may exceed 64 characters).
std::vector<std::string> sanitize_tool_call_ids(std::vector<std::string> ids);

// Blank argument text (empty or Unicode white space only) becomes "{}"; anything else, and
// absent arguments, stay as they are.
conversation::ToolCall normalize_tool_call_arguments(conversation::ToolCall call);

}  // namespace quorvel::lm_bridge
