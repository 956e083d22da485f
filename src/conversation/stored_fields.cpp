/*
 * Writes and reads date-time fields as RFC 3339 strings through PrettyJsonWriter and
 * strict_json::Reader. An absent optional time is written and read as null. Each read failure is
 * recorded in the Reader before nullopt is returned.
 */
#include "conversation/stored_fields.h"

namespace quorvel::conversation::stored_fields {

void write_time(PrettyJsonWriter& out, platform::UtcTime time) {
  out.string(platform::format_rfc3339(time));
}

void write_optional_time(PrettyJsonWriter& out, const std::optional<platform::UtcTime>& time) {
  if (time) {
    write_time(out, *time);
  } else {
    out.null();
  }
}

std::optional<platform::UtcTime> read_time(strict_json::Reader& reader, std::size_t i) {
  auto text = reader.read_string(i);
  if (!text) return std::nullopt;
  auto time = platform::parse_rfc3339(*text);
  if (!time) {
    // The parse error is placed at the end offset of the string's token.
    reader.fail(reader.at(i).end, time.error());
    return std::nullopt;
  }
  return *time;
}

std::optional<std::optional<platform::UtcTime>> read_optional_time(strict_json::Reader& reader,
                                                                   std::size_t i) {
  // An empty outer optional means failure. An engaged outer holding an empty inner means null was
  // read.
  if (reader.at(i).kind == strict_json::TokenKind::Null) {
    return std::optional<platform::UtcTime>();
  }
  auto time = read_time(reader, i);
  if (!time) return std::nullopt;
  return std::optional<platform::UtcTime>(*time);
}

}  // namespace quorvel::conversation::stored_fields
