#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "conversation/pretty_json_writer.h"
#include "conversation/read_error.h"
#include "conversation/strict_json.h"
#include "platform/time_text.h"

// Field forms shared by the planning records: date-times as RFC 3339 text, whole files read
// strictly with a depth limit everywhere.
namespace quorvel::conversation::stored_fields {

void write_time(PrettyJsonWriter& out, platform::UtcTime time);
void write_optional_time(PrettyJsonWriter& out, const std::optional<platform::UtcTime>& time);

std::optional<platform::UtcTime> read_time(strict_json::Reader& reader, std::size_t i);
// null counts as absent.
std::optional<std::optional<platform::UtcTime>> read_optional_time(strict_json::Reader& reader,
                                                                   std::size_t i);

// The two above as value readers of a record's field table (see strict_record.h).
inline std::optional<platform::UtcTime> time_value(strict_json::Reader& reader, std::size_t i,
                                                   std::size_t) {
  return read_time(reader, i);
}
inline std::optional<std::optional<platform::UtcTime>> optional_time_value(
    strict_json::Reader& reader, std::size_t i, std::size_t) {
  return read_optional_time(reader, i);
}

// Cuts a whole store file into tokens (nesting of 128 levels anywhere is an error) and runs
// `read_at(reader, out)` on them.
template <class T, class F>
tl::expected<T, ReadError> read_file_text(std::string_view text, F read_at) {
  auto doc = strict_json::tokenize(text, {.limit_all_depth = true});
  if (!doc) return tl::unexpected(std::move(doc.error()));
  strict_json::Reader reader(*doc);
  T out{};
  if (!read_at(reader, out)) return tl::unexpected(reader.error());
  return out;
}

}  // namespace quorvel::conversation::stored_fields
