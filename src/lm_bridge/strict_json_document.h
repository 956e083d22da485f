#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "conversation/outside_json.h"
#include "conversation/strict_json.h"
#include "lm_bridge/json_error.h"

// The strict reader of the stored records, with the limits and words of the reply reader: record
// readers walk its tokens, which keep every object member in source order (repeated keys
// included) and the byte offset where each value ends, for duplicate keys and positions.
namespace quorvel::lm_bridge {

// Containers nested deeper than this keep only their Begin and End tokens, one level further
// down: no reader may descend that far.
inline constexpr std::size_t kMaxStoredDepth = 128;

// A token costs far more than its source bytes: the values one document may hold are bounded as
// every outside text's are, whatever its size.
using conversation::kMaxStoredNodes;

// An error at byte offset `offset` of `source` (the column of the byte before that offset).
JsonError make_json_error(std::string_view source, std::string message, std::size_t offset);

// Reads `text` as one strict JSON value (RFC 8259) followed only by space, tab, LF or CR; other
// trailing bytes fail with "trailing characters".
[[nodiscard]] tl::expected<conversation::strict_json::Document, JsonError> read_json_document(
    std::string_view text);

// Errors found while walking the tokens, worded and placed as the reply reader words them.
inline constexpr conversation::strict_json::ReaderStyle kReplyReaderStyle{
    .point_past_value = true, .quoted_string_bytes = SIZE_MAX};

}  // namespace quorvel::lm_bridge
