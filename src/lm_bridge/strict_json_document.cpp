/*
 * Reads reply text into a token document under the stored depth and value limits, and turns each
 * cut fault into a JsonError with a line and column.
 */
#include "lm_bridge/strict_json_document.h"

#include <fmt/format.h>

namespace quorvel::lm_bridge {

namespace strict_json = conversation::strict_json;

JsonError make_json_error(std::string_view source, std::string message, std::size_t offset) {
  // place_of turns the byte offset into the line and column reported to the caller.
  const strict_json::Place place = strict_json::place_of(source, offset);
  return JsonError{std::move(message), place.line, place.column};
}

tl::expected<strict_json::Document, JsonError> read_json_document(std::string_view text) {
  // One level beyond kMaxStoredDepth is kept so that over-deep containers still leave their Begin
  // and End tokens.
  auto doc = strict_json::cut(text, {.kept_depth = kMaxStoredDepth + 1,
                                     .max_values = kMaxStoredNodes,
                                     .number_takes_number_bytes = true});
  if (doc) return std::move(*doc);
  const strict_json::CutFault& fault = doc.error();
  switch (fault.kind) {
    // These two faults get their own wording and are placed at fault.offset.
    case strict_json::CutFault::Kind::TooManyValues:
      return tl::unexpected(make_json_error(
          text, fmt::format("more than {} values in one document", kMaxStoredNodes), fault.offset));
    case strict_json::CutFault::Kind::Trailing:
      return tl::unexpected(make_json_error(text, "trailing characters", fault.offset));
    case strict_json::CutFault::Kind::TooDeep:
    // Both fall through: their text comes from fault.what and their place from fault.position.
    case strict_json::CutFault::Kind::Syntax:
      break;
  }
  // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>": keep the
  // reason.
  std::string reason = fault.what;
  // With no ": " in the text, the whole message is kept as the reason.
  if (auto colon = reason.find(": "); colon != std::string::npos) {
    reason.erase(0, colon + 2);
  }
  return tl::unexpected(make_json_error(text, std::move(reason), fault.position));
}

}  // namespace quorvel::lm_bridge
